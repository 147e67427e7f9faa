// A mirror pass that kills itself with SIGKILL: right after writing record N of a query, inside
// that page's open transaction; or just before its Nth file-changing call counted from the file
// step's first write into blobs/ to the read-me ("escrita"), or from the first page's first
// record to the read-me ("registros"), SQLite's calls included. What the OOM killer or a user's
// kill leaves.
// Usage: espelho_interrompido <raiz> <registro>
//        espelho_interrompido <raiz> escrita|registros <N>
//        (prints "escritas: K" when it was not killed; N = 0 only counts)

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "identidade/cofre.h"
#include "identidade/config.h"

#include "espelho/espelho.h"
#include "fakes/cliente_http.h"
#include "fakes/morte/morte_na_escrita.h"

int main(int argc, char** argv) {
  const bool porEscrita = argc == 4 && std::string_view(argv[2]) == "escrita";
  const bool porRegistros = argc == 4 && std::string_view(argv[2]) == "registros";
  if (argc != 3 && !porEscrita && !porRegistros) {
    std::fprintf(stderr,
                 "uso: espelho_interrompido <raiz> <registro> | <raiz> escrita|registros <N>\n");
    return 2;
  }
  // Resolved from HOME as the agent's own main does, the vault included.
  const auto variaveis = zelto::Variaveis::doProcesso();
  const auto raizes = zelto::identidade::raizesDoAmbiente(variaveis);
  zelto::identidade::CofreMedido cofre(zelto::identidade::opcoesCofre(raizes.dirConfig, variaveis));
  auto cfg = zelto::identidade::carregarConfig(raizes.dirConfig);
  if (!cfg) {
    std::fprintf(stderr, "%s\n", cfg.error().mensagem().c_str());
    return 1;
  }
  const std::uint64_t alvo = std::strtoull(argv[argc - 1], nullptr, 10);
  zelto::espelho::OpcoesEspelho o;
  o.raiz = argv[1];
  o.cofre = &cofre;
  if (porEscrita) {
    zelto::teste::armarMorteNaEscrita(alvo, "/blobs/", "LEIA-ME");
  } else if (porRegistros) {
    // Armed once the first record is in the first page's open transaction: nothing of that page
    // has reached a file yet.
    o.aoGravarParaTeste = [alvo, armado = false](std::uint64_t) mutable {
      if (armado) return;
      armado = true;
      zelto::teste::armarMorteNaEscrita(alvo, {}, "LEIA-ME");
    };
  } else {
    o.aoGravarParaTeste = [alvo](std::uint64_t n) {
      if (n == alvo) std::raise(SIGKILL);
    };
  }
  auto r = zelto::espelho::sincronizarEspelho(zelto::teste::clienteHttp(), *cfg, "", o);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().mensagem().c_str());
    return 1;
  }
  if (porEscrita || porRegistros) {
    std::printf("escritas: %llu\n",
                static_cast<unsigned long long>(zelto::teste::escritasContadas()));
  }
  return 0;
}
