/*
 * Tries a fixed table of openers in order; one that is found but can't be started gives way to the
 * next, and the log line comes only after the last.
 */
#include "desktop/abrir.h"

#include <vector>

#include "base/log.h"
#include "base/processo.h"

namespace zelto::desktop {

bool abrirNoDesktop(const Lancador& lancador, const std::string& alvo) {
  struct Abridor {
    const char* programa;
    std::vector<std::string> antes;
  };
  const Abridor abridores[] = {{"xdg-open", {}}, {"gio", {"open"}}, {"open", {}}};
  for (const auto& a : abridores) {
    if (!lancador.acharNoPath(a.programa)) continue;
    // A copy, because the target has to follow the opener's own words: gio becomes "gio open
    // alvo".
    std::vector<std::string> args = a.antes;
    args.push_back(alvo);
    // The opener's chatter would break the log's line format: its streams go to /dev/null.
    if (lancador.disparar({.programa = a.programa,
                           .argumentos = std::move(args),
                           .saida = OpcoesProcesso::Saida::Nula})) {
      return true;
    }
  }
  logf("bandeja: nao achei como abrir {} nesta maquina", alvo);
  return false;
}

}  // namespace zelto::desktop
