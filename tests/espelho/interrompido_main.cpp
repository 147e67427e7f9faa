// A mirror pass that kills itself with SIGKILL right after writing record N of a query, inside
// that page's open transaction: what a power cut or the OOM killer leaves behind.
// Usage: espelho_interrompido <raiz> <N>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "identidade/cofre.h"
#include "identidade/config.h"

#include "espelho/espelho.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "uso: espelho_interrompido <raiz> <registro>\n");
    return 2;
  }
  // Resolved from HOME as the agent's own main does, the vault included.
  const auto raizes = zelto::identidade::raizesDoAmbiente();
  zelto::identidade::definirCofrePadrao(zelto::identidade::opcoesCofreDoAmbiente(raizes.dirConfig));
  auto cfg = zelto::identidade::carregarConfig(raizes.dirConfig);
  if (!cfg) {
    std::fprintf(stderr, "%s\n", cfg.error().mensagem().c_str());
    return 1;
  }
  const std::uint64_t alvo = std::strtoull(argv[2], nullptr, 10);
  zelto::espelho::OpcoesEspelho o;
  o.raiz = argv[1];
  o.aoGravarParaTeste = [alvo](std::uint64_t n) {
    if (n == alvo) std::raise(SIGKILL);
  };
  auto r = zelto::espelho::sincronizarEspelho(*cfg, "", o);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().mensagem().c_str());
    return 1;
  }
  return 0;
}
