#include "base/processo.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/formato.h"

extern char** environ;

namespace zelto {

namespace fs = std::filesystem;

namespace {

int statusDe(int bruto) {
  if (WIFEXITED(bruto)) return WEXITSTATUS(bruto);
  if (WIFSIGNALED(bruto)) return 128 + WTERMSIG(bruto);
  return 255;
}

void fecharSe(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

void avisarFalhaDeExec(int fdAviso, int erro) {
  ssize_t r = ::write(fdAviso, &erro, sizeof erro);
  (void)r;
  ::_exit(127);
}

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

std::optional<fs::path> acharNoPath(std::string_view programa) {
  if (programa.empty()) return std::nullopt;
  if (programa.find('/') != std::string_view::npos) {
    fs::path p(programa);
    if (::access(p.c_str(), X_OK) == 0) return p;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view resto = path ? path : "/usr/local/bin:/usr/bin:/bin";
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

Resultado<Processo> Processo::iniciar(const OpcoesProcesso& o) {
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
  std::vector<std::string> amb;
  std::vector<char*> envp;
  char** env = environ;
  if (o.ambiente) {
    amb = *o.ambiente;
    for (auto& a : amb) envp.push_back(a.data());
    envp.push_back(nullptr);
    env = envp.data();
  }
  const std::string dir = o.diretorio.string();
  const std::string exe = caminho->string();

  int saida[2];
  if (::pipe2(saida, O_CLOEXEC) != 0) return falha(erroDoSistema("pipe", errno));
  int entrada[2] = {-1, -1};
  if (o.entrada) {
    if (::pipe2(entrada, O_CLOEXEC) != 0) {
      ::close(saida[0]);
      ::close(saida[1]);
      return falha(erroDoSistema("pipe", errno));
    }
  }
  int aviso[2];  // the child reports a failed exec through this pipe
  if (::pipe2(aviso, O_CLOEXEC) != 0) {
    ::close(saida[0]);
    ::close(saida[1]);
    if (entrada[0] >= 0) {
      ::close(entrada[0]);
      ::close(entrada[1]);
    }
    return falha(erroDoSistema("pipe", errno));
  }
  const pid_t pai = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    for (int fd : {saida[0], saida[1], aviso[0], aviso[1], entrada[0], entrada[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return falha(erroDoSistema("fork", e));
  }
  if (pid == 0) {
    auto morrer = [&](int e) { avisarFalhaDeExec(aviso[1], e); };
    // A limited run is killed as a group: a script's own children must not keep the pipe open.
    if (o.limite.count() > 0) ::setpgid(0, 0);
    if (o.morrerComPai) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != pai) ::_exit(127);
    }
    int in = entrada[0];
    if (in < 0) in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, STDIN_FILENO) < 0) morrer(errno);
    if (::dup2(saida[1], STDOUT_FILENO) < 0) morrer(errno);
    int err = -1;
    if (o.juntarErros) {
      err = saida[1];
    } else if (o.erroPara >= 0) {
      err = o.erroPara;
    } else {
      err = ::open("/dev/null", O_WRONLY);
    }
    if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) morrer(errno);
    // The child inherits only its three standard streams and the exec report pipe.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != aviso[1]) ::close(fd);
    }
    sigset_t todos;
    sigemptyset(&todos);
    ::sigprocmask(SIG_SETMASK, &todos, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) morrer(errno);
    ::execve(exe.c_str(), argv.data(), env);
    morrer(errno);
  }
  if (o.limite.count() > 0) ::setpgid(pid, pid);  // also here, so no kill can race the child's
  ::close(saida[1]);
  ::close(aviso[1]);
  if (entrada[0] >= 0) ::close(entrada[0]);
  if (const auto erroFilho = lerAvisoDeExec(aviso[0])) {
    int bruto;
    while (::waitpid(pid, &bruto, 0) < 0 && errno == EINTR) {
    }
    ::close(saida[0]);
    if (entrada[1] >= 0) ::close(entrada[1]);
    return falha(erroDoSistema(fmt::format("fork/exec {}", exe), *erroFilho));
  }
  Processo p;
  p.pid_ = pid;
  p.saida_ = saida[0];
  if (o.entrada) {
    p.escritor_ = std::thread([fd = entrada[1], dados = *o.entrada]() mutable {
      // A child that stops reading early must not take the whole process down with SIGPIPE.
      sigset_t s;
      sigemptyset(&s);
      sigaddset(&s, SIGPIPE);
      ::pthread_sigmask(SIG_BLOCK, &s, nullptr);
      std::string_view resto = dados;
      while (!resto.empty()) {
        const ssize_t w = ::write(fd, resto.data(), resto.size());
        if (w < 0) {
          if (errno == EINTR) continue;
          break;
        }
        resto.remove_prefix(static_cast<std::size_t>(w));
      }
      ::close(fd);
      ::explicit_bzero(dados.data(), dados.capacity());
    });
  }
  return p;
}

Processo::Processo(Processo&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      saida_(std::exchange(o.saida_, -1)),
      esperado_(o.esperado_),
      status_(o.status_),
      escritor_(std::move(o.escritor_)) {}

Processo& Processo::operator=(Processo&& o) noexcept {
  if (this != &o) {
    soltar();
    pid_ = std::exchange(o.pid_, -1);
    saida_ = std::exchange(o.saida_, -1);
    esperado_ = o.esperado_;
    status_ = o.status_;
    escritor_ = std::move(o.escritor_);
  }
  return *this;
}

Processo::~Processo() { soltar(); }

void Processo::soltar() {
  if (pid_ > 0 && !esperado_) {
    ::kill(pid_, SIGKILL);
    esperar();
  }
  fecharSe(saida_);
  if (escritor_.joinable()) escritor_.join();
  pid_ = -1;
}

std::string Processo::lerTudo() {
  std::string s;
  if (saida_ < 0) return s;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(saida_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  return s;
}

void Processo::matar() {
  if (pid_ > 0 && !esperado_) ::kill(pid_, SIGKILL);
}

void Processo::sinalizar(int sinal) {
  if (pid_ > 0 && !esperado_) ::kill(pid_, sinal);
}

std::optional<int> Processo::esperarAte(std::chrono::steady_clock::time_point prazo) {
  if (pid_ <= 0 || esperado_) return status_;
  for (;;) {
    int bruto = 0;
    const pid_t r = ::waitpid(pid_, &bruto, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) {
      esperado_ = true;
      status_ = r == pid_ ? statusDe(bruto) : 255;
      if (escritor_.joinable()) escritor_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= prazo) return std::nullopt;
    // A short poll: this is only used on the way out, for a child given a grace period.
    timespec pausa{0, 5'000'000};
    ::nanosleep(&pausa, nullptr);
  }
}

int Processo::esperar() {
  if (pid_ <= 0 || esperado_) return status_;
  int bruto = 0;
  while (::waitpid(pid_, &bruto, 0) < 0) {
    if (errno != EINTR) {
      bruto = 0xFF00;
      break;
    }
  }
  esperado_ = true;
  status_ = statusDe(bruto);
  if (escritor_.joinable()) escritor_.join();
  return status_;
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

Resultado<Execucao> executar(const OpcoesProcesso& o) {
  auto p = Processo::iniciar(o);
  if (!p) return falha(p.error());
  Execucao e;
  if (o.limite.count() <= 0) {
    e.saida = p->lerTudo();
    e.status = p->esperar();
    return e;
  }
  using Constante = std::chrono::steady_clock;
  const auto prazo = Constante::now() + o.limite;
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
  char buf[4096];
  for (;;) {
    const auto resta =
        std::chrono::ceil<std::chrono::milliseconds>(prazo - Constante::now()).count();
    if (resta <= 0) return estourou();
    pollfd pfd{p->saida(), POLLIN, 0};
    const int pronto = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(resta, 60'000)));
    if (pronto < 0 && errno == EINTR) continue;
    if (pronto == 0) continue;  // the deadline is checked at the top
    const ssize_t n = ::read(p->saida(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    e.saida.append(buf, static_cast<std::size_t>(n));
  }
  ::explicit_bzero(buf, sizeof buf);
  // Output closed; the child still has the rest of the time to exit.
  auto status = p->esperarAte(prazo);
  if (!status) return estourou();
  e.status = *status;
  return e;
}

}  // namespace zelto
