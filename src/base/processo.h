#pragma once
// Child processes run directly (never through a shell): program found on PATH, arguments, working
// directory, environment, standard input from the null device or given bytes, standard output to
// a pipe, standard error to a given descriptor or joined with the output. One thread per Processo.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "base/erro.h"

namespace zelto {

struct OpcoesProcesso {
  std::string programa;  // a path, or a name looked up on PATH
  std::vector<std::string> argumentos;
  std::filesystem::path diretorio;                   // empty: the current one
  std::optional<std::vector<std::string>> ambiente;  // "K=V" entries; nullopt: inherited
  std::optional<std::string> entrada;                // bytes for standard input; nullopt: /dev/null
  bool juntarErros = false;   // standard error into the same pipe as standard output
  int erroPara = -1;          // else standard error to this descriptor; -1: /dev/null
  bool morrerComPai = false;  // SIGKILL the child when the starting thread ends (PDEATHSIG)
  // executar only: the whole run, output and exit. Past it the child and everything it started
  // (its own process group) get SIGKILL and executar fails with Temporario. 0: no limit.
  std::chrono::milliseconds limite{0};
};

class Processo {
 public:
  // NaoEncontrado when the program cannot be found.
  [[nodiscard]] static Resultado<Processo> iniciar(const OpcoesProcesso& o);

  Processo(Processo&& o) noexcept;
  Processo& operator=(Processo&& o) noexcept;
  Processo(const Processo&) = delete;
  Processo& operator=(const Processo&) = delete;
  ~Processo();  // kills and reaps a child still running

  pid_t pid() const { return pid_; }
  // Read end of the child's standard output (owned by this object).
  int saida() const { return saida_; }
  // Reads standard output to its end.
  std::string lerTudo();
  void matar();               // SIGKILL
  void sinalizar(int sinal);  // any signal; nothing once the child was waited for
  // Waits for the end; returns the exit status, or 128+signal when killed by a signal.
  int esperar();
  // As esperar, giving up at `prazo` (steady clock): nullopt when the child is still running.
  std::optional<int> esperarAte(std::chrono::steady_clock::time_point prazo);

 private:
  Processo() = default;
  void soltar();
  pid_t pid_ = -1;
  int saida_ = -1;
  bool esperado_ = false;
  int status_ = 0;
  std::thread escritor_;  // writes the standard input bytes, then closes the pipe
};

struct Execucao {
  int status = 0;  // exit status (128+signal when killed)
  std::string saida;
  void limparSaida();  // overwrites the output's buffer, for output that holds a secret
  bool ok() const { return status == 0; }
  // The failure as Go prints it: "exit status 1" or "signal: killed".
  std::string textoFalha() const;
};
// Runs to the end, collecting standard output (and standard error when juntarErros). With a
// limite, the child runs in its own process group, which is killed whole when time runs out;
// Temporario then, "<programa> nao terminou em <limite>". The bytes written to standard input and
// the read buffers are wiped after use: they may carry a key.
[[nodiscard]] Resultado<Execucao> executar(const OpcoesProcesso& o);

std::optional<std::filesystem::path> acharNoPath(std::string_view programa);

// How a forked child tells its parent that exec failed: through a CLOEXEC pipe, which exec closes
// empty when it succeeds. In the child (only async-signal-safe calls): writes `erro` and ends
// with status 127.
[[noreturn]] void avisarFalhaDeExec(int fdAviso, int erro);
// In the parent, once its copy of the writing end is closed: the child's errno when exec failed,
// nullopt when it succeeded. Closes fdAviso.
std::optional<int> lerAvisoDeExec(int fdAviso);

}  // namespace zelto
