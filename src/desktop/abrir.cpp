#include "desktop/abrir.h"

#include <cerrno>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "base/log.h"
#include "base/processo.h"

extern char** environ;

namespace zelto::desktop {

bool abrirNoDesktop(const std::string& alvo) {
  struct Abridor {
    const char* programa;
    std::vector<std::string> antes;
  };
  const Abridor abridores[] = {{"xdg-open", {}}, {"gio", {"open"}}, {"open", {}}};
  for (const auto& a : abridores) {
    auto caminho = acharNoPath(a.programa);
    if (!caminho) continue;
    std::vector<std::string> args{a.programa};
    args.insert(args.end(), a.antes.begin(), a.antes.end());
    args.push_back(alvo);
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t acoes;
    posix_spawn_file_actions_init(&acoes);
    posix_spawn_file_actions_addopen(&acoes, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const std::string programa = caminho->string();
    const int r = ::posix_spawn(&pid, programa.c_str(), &acoes, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&acoes);
    if (r != 0) continue;
    // Not waited for by the caller, but reaped here so an opener that ends leaves no zombie.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return true;
  }
  logf("bandeja: nao achei como abrir {} nesta maquina", alvo);
  return false;
}

}  // namespace zelto::desktop
