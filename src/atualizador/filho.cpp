#include "atualizador/filho.h"

#include <cerrno>
#include <csignal>
#include <mutex>

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/arquivo.h"
#include "base/processo.h"

extern char** environ;

namespace zelto::atualizador {

namespace fs = std::filesystem;

namespace {

class FilhoReal final : public Filho {
 public:
  explicit FilhoReal(pid_t pid) : pid_(pid) {}
  ~FilhoReal() override = default;  // a running child is left running: it is the new agent

  int esperar() override {
    // Wait without collecting first, so that matar() never signals a recycled pid.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    std::lock_guard lk(mu_);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    colhido_ = true;
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
  }
  void matar() override {
    std::lock_guard lk(mu_);
    if (!colhido_) ::kill(pid_, SIGKILL);
  }
  pid_t pid() const override { return pid_; }

 private:
  pid_t pid_;
  std::mutex mu_;
  bool colhido_ = false;  // protegido por mu_
};

}  // namespace

Resultado<std::unique_ptr<Filho>> iniciarFilhoReal(const fs::path& exe,
                                                   const std::vector<std::string>& argumentos) {
  std::vector<std::string> argv{exe.string()};
  argv.insert(argv.end(), argumentos.begin(), argumentos.end());
  std::vector<char*> ponteiros;
  for (auto& a : argv) ponteiros.push_back(a.data());
  ponteiros.push_back(nullptr);

  posix_spawn_file_actions_t acoes;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&acoes);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&acoes, 0, "/dev/null", O_RDONLY, 0);
  // Serve mode keeps SIGINT and SIGTERM blocked in its threads for its signal watcher; the new
  // agent starts with none blocked and every usual signal at its default.
  sigset_t vazio, padrao;
  sigemptyset(&vazio);
  sigemptyset(&padrao);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD, SIGQUIT}) sigaddset(&padrao, s);
  posix_spawnattr_setsigmask(&attr, &vazio);
  posix_spawnattr_setsigdefault(&attr, &padrao);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int r = ::posix_spawn(&pid, exe.c_str(), &acoes, &attr, ponteiros.data(), environ);
  posix_spawn_file_actions_destroy(&acoes);
  posix_spawnattr_destroy(&attr);
  if (r != 0) return falha(erroDoSistema(fmt::format("fork/exec {}", exe.string()), r));
  return std::make_unique<FilhoReal>(pid);
}

std::string textoDoFim(int status) {
  if (status == 0) return "<nil>";
  return Execucao{.status = status}.textoFalha();
}

std::vector<std::string> argumentosDesteProcesso() {
  std::vector<std::string> v;
  auto bytes = lerArquivo("/proc/self/cmdline");
  if (!bytes) return v;
  std::size_t i = 0;
  bool primeiro = true;
  while (i < bytes->size()) {
    std::size_t fim = bytes->find('\0', i);
    if (fim == std::string::npos) fim = bytes->size();
    if (!primeiro) v.emplace_back(bytes->substr(i, fim - i));
    primeiro = false;
    i = fim + 1;
  }
  return v;
}

Resultado<fs::path> executavelDesteProcesso() {
  std::error_code ec;
  const fs::path link = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return falha(erroDoSistema("executavel deste processo", ec.value()));
  fs::path real = fs::canonical(link, ec);
  if (ec) return falha(erroDoSistema(fmt::format("resolver {}", link.string()), ec.value()));
  return real;
}

}  // namespace zelto::atualizador
