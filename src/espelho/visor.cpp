// The viewer program beside the read-me: the read-me tells whoever copies the mirror folder to
// run it, so every pass puts the agent's own copy there when it is missing or not the same.

#include <sys/stat.h>

#include "base/arquivo.h"
#include "base/log.h"
#include "espelho/interno.h"

namespace zelto::espelho {

void instalarVisor(const std::filesystem::path& raiz, const std::filesystem::path& programa) {
  using std::filesystem::perms;
  auto novo = programa.empty() ? Resultado<std::string>(falha("", Tipo::NaoEncontrado))
                               : lerArquivo(programa);
  if (!novo) {
    logar(novo.error().tem(Tipo::NaoEncontrado)
              ? "espelho: " + std::string(kNomeVisor) + " nao encontrado ao lado do agente (" +
                    programa.string() + "); o espelho fica sem o visor"
              : "espelho: " + std::string(kNomeVisor) + " nao copiado: " + novo.error().mensagem());
    return;
  }
  const std::filesystem::path destino = raiz / kNomeVisor;
  struct stat st {};
  if (::lstat(destino.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0755 &&
      lerArquivo(destino).value_or("") == *novo) {
    return;
  }
  const perms modo = perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                     perms::others_exec;
  if (auto r = gravarAtomico(destino, *novo, modo); !r) {
    logar("espelho: " + std::string(kNomeVisor) + " nao copiado: " + r.error().mensagem());
  }
}

}  // namespace zelto::espelho
