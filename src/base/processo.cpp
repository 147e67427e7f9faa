#include "base/processo.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/formato.h"

namespace zelto {

namespace fs = std::filesystem;
using Constante = std::chrono::steady_clock;

namespace {

constexpr std::string_view kPathPadrao = "/usr/local/bin:/usr/bin:/bin";

int statusDe(int bruto) {
  if (WIFEXITED(bruto)) return WEXITSTATUS(bruto);
  if (WIFSIGNALED(bruto)) return 128 + WTERMSIG(bruto);
  return 255;
}

void fecharSe(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void naoBloquear(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Milliseconds left until `prazo` for poll, at least 0; -1 without a deadline.
int esperaAte(std::optional<Constante::time_point> prazo) {
  if (!prazo) return -1;
  const auto resta = std::chrono::ceil<std::chrono::milliseconds>(*prazo - Constante::now());
  return static_cast<int>(std::clamp<long long>(resta.count(), 0, 60'000));
}

// How a forked child tells its parent that exec failed: through a CLOEXEC pipe, which exec
// closes empty when it succeeds. Only async-signal-safe calls: this runs between fork and exec.
[[noreturn]] void avisarFalhaDeExec(int fdAviso, int erro) {
  ssize_t r = ::write(fdAviso, &erro, sizeof erro);
  (void)r;
  ::_exit(127);
}

// The child's errno when exec failed, nullopt when it succeeded. Closes fdAviso.
std::optional<int> lerAvisoDeExec(int fdAviso) {
  int erro = 0;
  ssize_t n;
  do {
    n = ::read(fdAviso, &erro, sizeof erro);
  } while (n < 0 && errno == EINTR);
  ::close(fdAviso);
  if (n == static_cast<ssize_t>(sizeof erro)) return erro;
  return std::nullopt;
}

// glibc 2.36's <sys/pidfd.h> lacks C linkage for C++, so the two calls go through syscall.
int abrirPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
void sinalPorPidfd(int pidfd, int sinal) {
  ::syscall(SYS_pidfd_send_signal, pidfd, sinal, nullptr, 0);
}

// Every descriptor of ours from `primeiro` up is closed in the child.
void fecharHerdados(int primeiro) {
  if (::close_range(static_cast<unsigned>(primeiro), ~0U, 0) == 0) return;
  for (int fd = primeiro; fd < 65536; ++fd) ::close(fd);
}

}  // namespace

std::optional<fs::path> acharNoPath(std::string_view programa, std::string_view path) {
  if (programa.empty()) return std::nullopt;
  if (programa.find('/') != std::string_view::npos) {
    fs::path p(programa);
    if (::access(p.c_str(), X_OK) == 0) return p;
    return std::nullopt;
  }
  std::string_view resto = path.empty() ? kPathPadrao : path;
  while (true) {
    const auto fim = resto.find(':');
    std::string_view dir = resto.substr(0, fim);
    fs::path p = fs::path(dir.empty() ? "." : std::string(dir)) / std::string(programa);
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0) {
      return p;
    }
    if (fim == std::string_view::npos) break;
    resto.remove_prefix(fim + 1);
  }
  return std::nullopt;
}

std::optional<fs::path> acharNoPath(std::string_view programa) {
  return Lancador(Variaveis::doProcesso()).acharNoPath(programa);
}

Resultado<Processo> Processo::iniciar(const OpcoesProcesso& o) {
  return Lancador(Variaveis::doProcesso()).iniciar(o);
}

Resultado<Execucao> executar(const OpcoesProcesso& o) {
  return Lancador(Variaveis::doProcesso()).executar(o);
}

// --- Lancador ----------------------------------------------------------------------------------

Lancador::Lancador(const Variaveis& variaveis)
    : variaveis_(variaveis), ambiente_(variaveis.entradas()) {}

Lancador::~Lancador() {
  colher();
  for (auto& p : soltos_) p.largar();
}

std::optional<fs::path> Lancador::acharNoPath(std::string_view programa) const {
  return zelto::acharNoPath(programa, variaveis_.lerOu("PATH", ""));
}

void Lancador::colher() const {
  std::lock_guard lk(mu_);
  std::erase_if(soltos_, [](Processo& p) { return p.colher(WNOHANG); });
}

std::size_t Lancador::soltos() const {
  colher();
  std::lock_guard lk(mu_);
  return soltos_.size();
}

void Lancador::adotar(Processo p) const {
  if (p.pid_ <= 0 || p.esperado_) return;
  p.fecharSaidas();
  colher();
  std::lock_guard lk(mu_);
  soltos_.push_back(std::move(p));
}

Resultado<pid_t> Lancador::disparar(const OpcoesProcesso& o) const {
  auto p = iniciar(o);
  if (!p) return falha(p.error());
  const pid_t pid = p->pid();
  adotar(std::move(*p));
  return pid;
}

Resultado<Processo> Lancador::iniciar(const OpcoesProcesso& o) const {
  colher();
  auto caminho = acharNoPath(o.programa);
  if (!caminho) {
    if (o.programa.find('/') != std::string::npos) {
      return falha(erroDoSistema(fmt::format("fork/exec {}", o.programa), ENOENT));
    }
    return falha(fmt::format("exec: {}: executable file not found in $PATH", aspas(o.programa)),
                 Tipo::NaoEncontrado);
  }
  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> args;
  args.push_back(o.programa);
  args.insert(args.end(), o.argumentos.begin(), o.argumentos.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> amb = o.ambiente ? *o.ambiente : ambiente_;
  std::vector<char*> envp;
  for (auto& a : amb) envp.push_back(a.data());
  envp.push_back(nullptr);
  const std::string dir = o.diretorio.string();
  const std::string exe = caminho->string();
  const bool grupo = o.grupoProprio || o.limite.count() > 0;
  const bool comEntrada = o.entrada.has_value() || o.entradaSocket;

  // Our ends and the child's ends, all CLOEXEC: the child keeps only what it dup2s.
  int saida[2] = {-1, -1}, erros[2] = {-1, -1}, entrada[2] = {-1, -1}, aviso[2] = {-1, -1};
  auto fecharTodos = [&] {
    for (int* par : {saida, erros, entrada, aviso}) {
      fecharSe(par[0]);
      fecharSe(par[1]);
    }
  };
  // Standard input given to the child is a socket, so that writing to a child that stopped
  // reading fails with EPIPE (MSG_NOSIGNAL) instead of raising SIGPIPE in the whole agent.
  if ((o.saida == OpcoesProcesso::Saida::Tubo && ::pipe2(saida, O_CLOEXEC) != 0) ||
      (o.errosEmTubo && ::pipe2(erros, O_CLOEXEC) != 0) ||
      (comEntrada && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, entrada) != 0) ||
      ::pipe2(aviso, O_CLOEXEC) != 0) {
    const int e = errno;
    fecharTodos();
    return falha(erroDoSistema("pipe", e));
  }
  const pid_t pai = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    fecharTodos();
    return falha(erroDoSistema("fork", e));
  }
  if (pid == 0) {
    int fdAviso = aviso[1];
    auto morrer = [&](int e) { avisarFalhaDeExec(fdAviso, e); };
    // A limited run is killed as a group: a script's own children must not keep the pipe open.
    if (grupo) ::setpgid(0, 0);
    if (o.morrerComPai) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != pai) ::_exit(127);
    }
    int in = entrada[1];
    if (in < 0) in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, STDIN_FILENO) < 0) morrer(errno);
    if (o.saida == OpcoesProcesso::Saida::Tubo) {
      if (::dup2(saida[1], STDOUT_FILENO) < 0) morrer(errno);
    } else if (o.saida == OpcoesProcesso::Saida::Nula) {
      const int nulo = ::open("/dev/null", O_WRONLY);
      if (nulo < 0 || ::dup2(nulo, STDOUT_FILENO) < 0) morrer(errno);
    }
    int err = -1;
    if (o.juntarErros) {
      err = STDOUT_FILENO;
    } else if (o.errosEmTubo) {
      err = erros[1];
    } else if (o.erroPara >= 0) {
      err = o.erroPara;
    } else {
      err = ::open("/dev/null", O_WRONLY);
    }
    if (err < 0 || (err != STDERR_FILENO && ::dup2(err, STDERR_FILENO) < 0)) morrer(errno);
    // The child inherits only its three standard streams and the exec report pipe, moved to 3.
    if (fdAviso != 3) {
      if (::dup3(fdAviso, 3, O_CLOEXEC) < 0) morrer(errno);
      fdAviso = 3;
    }
    fecharHerdados(4);
    sigset_t todos;
    sigemptyset(&todos);
    ::sigprocmask(SIG_SETMASK, &todos, nullptr);
    // A signal the agent ignores or handles must not stay ignored in a program it starts.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD, SIGQUIT}) ::signal(s, SIG_DFL);
    if (o.mascara) ::umask(*o.mascara);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) morrer(errno);
    ::execve(exe.c_str(), argv.data(), envp.data());
    morrer(errno);
  }
  if (grupo) ::setpgid(pid, pid);  // also here, so no kill can race the child's
  for (int* fd : {&saida[1], &erros[1], &entrada[1], &aviso[1]}) fecharSe(*fd);
  if (const auto erroFilho = lerAvisoDeExec(aviso[0])) {
    int bruto;
    while (::waitpid(pid, &bruto, 0) < 0 && errno == EINTR) {
    }
    fecharTodos();
    return falha(erroDoSistema(fmt::format("fork/exec {}", exe), *erroFilho));
  }
  Processo p;
  p.pid_ = pid;
  p.pidfd_ = abrirPidfd(pid);
  p.saida_ = saida[0];
  p.erros_ = erros[0];
  p.entrada_ = entrada[0];
  if (o.entrada) {
    p.pendente_ = *o.entrada;
    naoBloquear(p.entrada_);
  }
  if (o.naoBloqueante) {
    for (int fd : {p.saida_, p.erros_, p.entrada_}) naoBloquear(fd);
  }
  return p;
}

Resultado<Execucao> Lancador::executar(const OpcoesProcesso& o) const {
  auto p = iniciar(o);
  if (!p) return falha(p.error());
  Execucao e;
  std::optional<Constante::time_point> prazo;
  if (o.limite.count() > 0) prazo = Constante::now() + o.limite;
  const pid_t grupo = p->pid();
  auto estourou = [&]() -> Resultado<Execucao> {
    ::kill(-grupo, SIGKILL);
    p->esperar();
    e.limparSaida();
    return falha(
        fmt::format("{} nao terminou em {}", o.programa,
                    duracaoCurta(std::chrono::duration_cast<std::chrono::nanoseconds>(o.limite))),
        Tipo::Temporario);
  };
  // Reserved up front so that growing never leaves a stale copy of a secret behind.
  e.saida.reserve(64 * 1024);
  if (!p->bombear(prazo, &e.saida)) return estourou();
  // Output closed; the child still has the rest of the time to exit.
  if (!prazo) {
    e.status = p->esperar();
    return e;
  }
  auto status = p->esperarAte(*prazo);
  if (!status) return estourou();
  e.status = *status;
  return e;
}

// --- Processo ----------------------------------------------------------------------------------

Processo::Processo(Processo&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      saida_(std::exchange(o.saida_, -1)),
      erros_(std::exchange(o.erros_, -1)),
      entrada_(std::exchange(o.entrada_, -1)),
      pendente_(std::move(o.pendente_)),
      escritos_(o.escritos_),
      esperado_(o.esperado_),
      status_(o.status_) {}

Processo& Processo::operator=(Processo&& o) noexcept {
  if (this != &o) {
    soltar();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::exchange(o.pidfd_, -1);
    saida_ = std::exchange(o.saida_, -1);
    erros_ = std::exchange(o.erros_, -1);
    entrada_ = std::exchange(o.entrada_, -1);
    pendente_ = std::move(o.pendente_);
    escritos_ = o.escritos_;
    esperado_ = o.esperado_;
    status_ = o.status_;
  }
  return *this;
}

Processo::~Processo() { soltar(); }

void Processo::soltar() {
  if (pid_ > 0 && !esperado_) {
    matar();
    esperar();
  }
  largar();
}

void Processo::largar() {
  fecharSaidas();
  fecharSe(pidfd_);
  pid_ = -1;
}

void Processo::fecharSaidas() {
  terminarEntrada();
  fecharSe(saida_);
  fecharSe(erros_);
  fecharSe(entrada_);
}

void Processo::terminarEntrada() {
  if (pendente_.empty() && escritos_ == 0) return;
  ::explicit_bzero(pendente_.data(), pendente_.capacity());
  pendente_.clear();
  escritos_ = 0;
  fecharSe(entrada_);  // the child reads its end of the input
}

void Processo::fecharEntrada() { fecharSe(entrada_); }

bool Processo::bombear(std::optional<Constante::time_point> prazo, std::string* destino) {
  char buf[4096];
  bool lendo = destino != nullptr && saida_ >= 0;
  for (;;) {
    const bool escrevendo = entrada_ >= 0 && escritos_ < pendente_.size();
    if (!escrevendo && !pendente_.empty()) terminarEntrada();
    if (!lendo && !escrevendo) break;
    if (prazo && Constante::now() >= *prazo) {
      ::explicit_bzero(buf, sizeof buf);
      return false;
    }
    pollfd fds[2];
    nfds_t n = 0;
    int iSaida = -1, iEntrada = -1, iPid = -1;
    if (lendo) {
      iSaida = static_cast<int>(n);
      fds[n++] = {saida_, POLLIN, 0};
    }
    if (escrevendo) {
      iEntrada = static_cast<int>(n);
      fds[n++] = {entrada_, POLLOUT, 0};
    }
    // Feeding only: a child that ended reads no more.
    if (!lendo && pidfd_ >= 0) {
      iPid = static_cast<int>(n);
      fds[n++] = {pidfd_, POLLIN, 0};
    }
    const int pronto = ::poll(fds, n, esperaAte(prazo));
    if (pronto < 0 && errno != EINTR) break;
    if (pronto <= 0) continue;  // the deadline is checked at the top
    if (iSaida >= 0 && fds[iSaida].revents != 0) {
      const ssize_t r = ::read(saida_, buf, sizeof buf);
      if (r > 0) {
        destino->append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        lendo = false;
      }
    }
    if (iEntrada >= 0 && fds[iEntrada].revents != 0) {
      const std::string_view resto = std::string_view(pendente_).substr(escritos_);
      const ssize_t w = ::send(entrada_, resto.data(), resto.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w >= 0) {
        escritos_ += static_cast<std::size_t>(w);
      } else if (errno != EINTR && errno != EAGAIN) {
        terminarEntrada();  // the child closed its input: the rest is not wanted
      }
    }
    if (iPid >= 0 && fds[iPid].revents != 0) terminarEntrada();
  }
  ::explicit_bzero(buf, sizeof buf);
  return true;
}

std::string Processo::lerTudo() {
  std::string s;
  bombear(std::nullopt, &s);
  return s;
}

void Processo::matar() {
  // The pidfd names this child even after it was reaped, so the signal never reaches another
  // process that got the same number.
  if (pidfd_ >= 0) {
    sinalPorPidfd(pidfd_, SIGKILL);
  } else if (pid_ > 0 && !esperado_) {
    ::kill(pid_, SIGKILL);
  }
}

void Processo::sinalizar(int sinal) {
  if (pid_ > 0 && !esperado_) ::kill(pid_, sinal);
}

bool Processo::colher(int opcoes) {
  if (pid_ <= 0 || esperado_) return true;
  int bruto = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &bruto, opcoes)) < 0 && errno == EINTR) {
  }
  if (r == 0) return false;
  esperado_ = true;
  status_ = r == pid_ ? statusDe(bruto) : 255;
  terminarEntrada();
  return true;
}

int Processo::esperar() {
  bombear(std::nullopt, nullptr);
  colher(0);
  return status_;
}

std::optional<int> Processo::esperarAte(Constante::time_point prazo) {
  for (;;) {
    if (colher(WNOHANG)) return status_;
    if (Constante::now() >= prazo) return std::nullopt;
    if (pidfd_ >= 0) {
      pollfd f{pidfd_, POLLIN, 0};
      ::poll(&f, 1, esperaAte(prazo));
    } else {
      ::poll(nullptr, 0, 5);  // no pidfd on this kernel: a short poll
    }
  }
}

std::optional<int> Processo::esperar(std::stop_token parada) {
  if (colher(WNOHANG)) return status_;
  if (pidfd_ < 0) {
    while (!parada.stop_requested()) {
      if (colher(WNOHANG)) return status_;
      ::poll(nullptr, 0, 5);
    }
    return std::nullopt;
  }
  const int acordar = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  {
    std::stop_callback aviso(parada, [acordar] {
      const std::uint64_t um = 1;
      ssize_t r = ::write(acordar, &um, sizeof um);
      (void)r;
    });
    for (;;) {
      pollfd fds[2] = {{pidfd_, POLLIN, 0}, {acordar, POLLIN, 0}};
      const int pronto = ::poll(fds, acordar >= 0 ? 2 : 1, -1);
      if (pronto < 0 && errno != EINTR) break;
      if (fds[0].revents != 0 || parada.stop_requested()) break;
    }
  }
  if (acordar >= 0) ::close(acordar);
  if (colher(WNOHANG)) return status_;
  return std::nullopt;
}

std::string Execucao::textoFalha() const {
  if (status > 128 && status < 128 + 65) {
    const int sinal = status - 128;
    if (sinal == SIGKILL) return "signal: killed";
    if (sinal == SIGTERM) return "signal: terminated";
    if (sinal == SIGSEGV) return "signal: segmentation fault";
    if (sinal == SIGABRT) return "signal: aborted";
    if (sinal == SIGINT) return "signal: interrupt";
  }
  return fmt::format("exit status {}", status);
}

void Execucao::limparSaida() {
  ::explicit_bzero(saida.data(), saida.capacity());
  saida.clear();
}

}  // namespace zelto
