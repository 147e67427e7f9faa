#pragma once
// The process log captured for one test: every line the code under test writes, kept whole, and
// its message read past the "HH:MM:SS.micro " prefix, whose shape is checked on every line.
// Capture starts when the object is built and ends when it is destroyed; one at a time. Any
// thread.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::teste {

// The message of one log line: what follows a well-formed "HH:MM:SS.micro " prefix, without the
// final line break. Nothing when the line does not have that shape.
std::optional<std::string> mensagemDoLog(std::string_view linha);

class LogCapturado {
 public:
  LogCapturado();
  ~LogCapturado();
  LogCapturado(const LogCapturado&) = delete;
  LogCapturado& operator=(const LogCapturado&) = delete;

  // Whole lines as written, prefix and line break included.
  std::vector<std::string> linhas() const;
  // The messages of the lines, in order.
  std::vector<std::string> mensagens() const;
  // Every line joined, as a log file would hold them.
  std::string texto() const;
  // How many lines hold `trecho`.
  int contar(std::string_view trecho) const;
  // How many lines' messages start with `comeco`.
  int contarComeco(std::string_view comeco) const;
  // Whether some line's message is exactly `mensagem`.
  bool logou(std::string_view mensagem) const;
  // Whether some line's message starts with `comeco`.
  bool logouComeco(std::string_view comeco) const;
  // Waits until some line holds `trecho`; false when the deadline passes first.
  bool esperar(std::string_view trecho,
               std::chrono::milliseconds limite = std::chrono::seconds(30)) const;
  void limpar();

 private:
  // Tests poll these while the code under test logs: queries read them in place, under mu_.
  mutable std::mutex mu_;
  std::vector<std::string> linhas_;     // protegido por mu_
  std::vector<std::string> mensagens_;  // protegido por mu_; parsed once, as each line arrives
};

}  // namespace zelto::teste
