#pragma once
// The one way the agent starts a child process: Lancador, built once from the agent's
// environment variables, finds programs on their PATH and gives children that environment.
// Children run directly (never through a shell) with only their three standard streams; every
// child started is reaped, by its Processo or by the launcher. Lancador: any thread. Processo:
// one thread, except matar(), which any thread may call while another waits.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/erro.h"
#include "base/variaveis.h"

namespace zelto {

struct OpcoesProcesso {
  std::string programa;  // a path, or a name looked up on the launcher's PATH
  std::vector<std::string> argumentos;
  std::filesystem::path diretorio;                   // empty: the current one
  std::optional<std::vector<std::string>> ambiente;  // "K=V" entries; nullopt: the launcher's
  std::optional<std::string> entrada;                // bytes for standard input; nullopt: /dev/null
  bool juntarErros = false;   // standard error into the same pipe as standard output
  int erroPara = -1;          // else standard error to this descriptor; -1: /dev/null
  bool morrerComPai = false;  // SIGKILL the child when the starting thread ends (PDEATHSIG)
  // executar only: the whole run, output and exit. Past it the child and everything it started
  // (its own process group) get SIGKILL and executar fails with Temporario. 0: no limit.
  std::chrono::milliseconds limite{0};

  enum class Saida { Tubo, Nula, Herdada };
  Saida saida = Saida::Tubo;  // standard output: a pipe (Processo::saida()), /dev/null or ours
  bool errosEmTubo = false;   // standard error to a pipe of its own (Processo::erros())
  // Standard input is one end of a socket pair, the other is Processo::entrada(): a write to a
  // child that is gone fails with EPIPE instead of raising SIGPIPE.
  bool entradaSocket = false;
  bool naoBloqueante = false;     // our ends of the pipes and the socket are O_NONBLOCK
  bool grupoProprio = false;      // the child leads a process group of its own
  std::optional<mode_t> mascara;  // the child's umask; nullopt: ours
};

class Lancador;

class Processo {
 public:
  // A child of this process's own environment, for tests, benchmarks and helper programs, which
  // have no launcher of the agent's: the agent starts children through its Lancador only.
  [[nodiscard]] static Resultado<Processo> iniciar(const OpcoesProcesso& o);

  Processo(Processo&& o) noexcept;
  Processo& operator=(Processo&& o) noexcept;
  Processo(const Processo&) = delete;
  Processo& operator=(const Processo&) = delete;
  ~Processo();  // kills and reaps a child still running

  pid_t pid() const { return pid_; }
  // Our ends of the child's streams (owned by this object), -1 when not asked for.
  int saida() const { return saida_; }
  int erros() const { return erros_; }
  int entrada() const { return entrada_; }
  // Closes our end of the standard input socket: the child reads its end.
  void fecharEntrada();
  // Reads standard output to its end, feeding the standard input bytes meanwhile.
  std::string lerTudo();
  void matar();               // SIGKILL; never a recycled pid
  void sinalizar(int sinal);  // any signal; nothing once the child was waited for
  // Waits for the end; returns the exit status, or 128+signal when killed by a signal.
  int esperar();
  // As esperar, giving up at `prazo` (steady clock): nullopt when the child is still running.
  std::optional<int> esperarAte(std::chrono::steady_clock::time_point prazo);
  // As esperar, giving up when `parada` is signalled: nullopt then, the child left running.
  std::optional<int> esperar(std::stop_token parada);

 private:
  friend class Lancador;
  Processo() = default;
  void soltar();
  void largar();  // forgets the child without killing it
  void fecharSaidas();
  // Feeds standard input and, with `destino`, collects standard output until it ends. Without
  // `destino` it stops once the input is fed or the child has ended. False past `prazo`.
  bool bombear(std::optional<std::chrono::steady_clock::time_point> prazo, std::string* destino);
  void terminarEntrada();
  bool colher(int opcoes);  // waitpid with these options; true once the status is known

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int saida_ = -1;
  int erros_ = -1;
  int entrada_ = -1;
  std::string pendente_;  // standard input bytes not yet written
  std::size_t escritos_ = 0;
  bool esperado_ = false;
  int status_ = 0;
};

struct Execucao {
  int status = 0;  // exit status (128+signal when killed)
  std::string saida;
  void limparSaida();  // overwrites the output's buffer, for output that holds a secret
  bool ok() const { return status == 0; }
  // The failure as Go prints it: "exit status 1" or "signal: killed".
  std::string textoFalha() const;
};

// Children that nobody waits for (a desktop opener, a document editor, the new version of the
// agent once it has taken over) are kept here and reaped when they end: the launcher collects
// the ended ones at each start and at its destruction, so no thread waits per child and a
// zombie lasts at most until the next start. Children still running when the launcher goes are
// left running (the system adopts them when this process ends); none is ever killed by it.
class Lancador {
 public:
  // Copies the variables: PATH for the lookup, all of them for the children's environment.
  explicit Lancador(const Variaveis& variaveis);
  ~Lancador();
  Lancador(const Lancador&) = delete;
  Lancador& operator=(const Lancador&) = delete;

  const Variaveis& variaveis() const { return variaveis_; }
  std::optional<std::filesystem::path> acharNoPath(std::string_view programa) const;

  // NaoEncontrado when the program cannot be found.
  [[nodiscard]] Resultado<Processo> iniciar(const OpcoesProcesso& o) const;
  // Runs to the end, collecting standard output (and standard error when juntarErros). With a
  // limite, the child runs in its own process group, which is killed whole when time runs out;
  // Temporario then, "<programa> nao terminou em <limite>". The bytes written to standard input
  // and the read buffers are wiped after use: they may carry a key.
  [[nodiscard]] Resultado<Execucao> executar(const OpcoesProcesso& o) const;
  // Starts a child that nobody waits for; its pipes are closed at once, so its output should go
  // to /dev/null or be ours. The launcher reaps it.
  [[nodiscard]] Resultado<pid_t> disparar(const OpcoesProcesso& o) const;
  // Takes over a running child without killing it, to reap it when it ends.
  void adotar(Processo p) const;
  // Children given to the launcher and not reaped yet.
  std::size_t soltos() const;

 private:
  void colher() const;

  Variaveis variaveis_;
  std::vector<std::string> ambiente_;
  mutable std::mutex mu_;
  mutable std::vector<Processo> soltos_;  // protegido por mu_
};

// As Processo::iniciar: this process's own environment, for tests and helper programs.
[[nodiscard]] Resultado<Execucao> executar(const OpcoesProcesso& o);
std::optional<std::filesystem::path> acharNoPath(std::string_view programa);
// The lookup itself, on a given PATH (empty: the system's usual one).
std::optional<std::filesystem::path> acharNoPath(std::string_view programa, std::string_view path);

}  // namespace zelto
