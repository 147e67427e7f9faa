#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include "base/formato.h"
#include "base/processo.h"
#include "word/sessao.h"

extern char** environ;

namespace zelto::word {

void colherAbridores(std::vector<pid_t>& abridores) {
  std::erase_if(abridores, [](pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) != 0;  // ended (reaped now) or not our child any more
  });
}

Resultado<pid_t> abrirNoAplicativo(const std::string& programa,
                                   const std::filesystem::path& caminho) {
  const auto exe = acharNoPath(programa);
  if (!exe) {
    if (programa.find('/') != std::string::npos) {
      return falha(erroDoSistema(fmt::format("fork/exec {}", programa), ENOENT));
    }
    return falha(fmt::format("exec: {}: executable file not found in $PATH", aspas(programa)),
                 Tipo::NaoEncontrado);
  }
  // The opener gets no descriptor of ours but /dev/null for its three streams: its chatter
  // would break the log's line format, and a channel socket must not leak into the editor.
  posix_spawn_file_actions_t acoes;
  posix_spawn_file_actions_init(&acoes);
  posix_spawn_file_actions_addopen(&acoes, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&acoes, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&acoes, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&acoes, 3);
  std::string arg0 = programa;
  std::string arg1 = caminho.string();
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  const int e = ::posix_spawn(&pid, exe->c_str(), &acoes, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&acoes);
  if (e != 0) return falha(erroDoSistema(fmt::format("fork/exec {}", exe->string()), e));
  return pid;
}

}  // namespace zelto::word
