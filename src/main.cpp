// zelto-vidudo: reads the command line, picks the mode and runs it. A fatal condition is one log
// line and status 1; a bad command line is status 2.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agente/acoes_bandeja.h"
#include "agente/linha_comando.h"
#include "agente/partida.h"
#include "agente/servir.h"
#include "identidade/cofre.h"
#include "identidade/config.h"
#include "identidade/desinstalar.h"
#include "identidade/pareamento.h"
#include <sys/prctl.h>
#include <unistd.h>

#include "base/log.h"
#include "browser/chromium.h"
#include "espelho/espelho.h"
#include "rede/http.h"

namespace zelto::agente {
namespace {

int fatal(const std::string& linha) {
  logar(linha);
  return 1;
}

int modoDesinstalar(const Opcoes& o, const identidade::Raizes& raizes, rede::ClienteHttp& http) {
  if (auto r = identidade::desinstalar(http, raizes.dirConfig, o.manterCadastro); !r) {
    return fatal("DESINSTALACAO INCOMPLETA: " + r.error().mensagem());
  }
  return 0;
}

int modoParear(const Opcoes& o, const identidade::Raizes& raizes, rede::ClienteHttp& http) {
  if (auto r = identidade::parear(http, raizes.dirConfig, o.parear, o.backend, o.gateway, o.role);
      !r) {
    return fatal("FALHA NO PAREAMENTO: " + r.error().mensagem());
  }
  auto cfg = identidade::carregarConfig(raizes.dirConfig);
  if (!cfg) return 0;
  aplicarOverridesPareamento(*cfg, o);
  // The pairing itself is done; a lost override must still not pass for success.
  if (auto g = identidade::gravarConfig(raizes.dirConfig, *cfg); !g) {
    return fatal("FALHA NO PAREAMENTO: gravar config: " + g.error().mensagem());
  }
  return 0;
}

int modoEspelho(const Opcoes& o, const identidade::Raizes& raizes, rede::ClienteHttp& http) {
  auto cfg = identidade::carregarConfig(raizes.dirConfig);
  if (!cfg) return fatal(textoSemPareamento(raizes.dirConfig));
  espelho::OpcoesEspelho oe;
  oe.raiz = espelho::raizEspelho(std::getenv("ZELTO_ESPELHO_DIR"), raizes.dirConfig);
  oe.progresso = ::isatty(STDERR_FILENO) == 1;
  // The viewer is built and installed beside the agent's program file.
  if (auto exe = browser::executavelProprio())
    oe.programaVisor = exe->parent_path() / "abrir-espelho";
  auto placar = espelho::sincronizarEspelho(http, *cfg, o.espelhoConsulta, oe);
  if (!placar) return fatal("ESPELHO: " + placar.error().mensagem());
  const std::string texto = placar->String();
  std::fwrite(texto.data(), 1, texto.size(), stdout);
  return 0;
}

int modoJanela(const identidade::Raizes& raizes) {
  auto cfg = identidade::carregarConfig(raizes.dirConfig);
  if (!cfg) return fatal(textoSemPareamento(raizes.dirConfig));
  desktop::abrirJanela(raizes.dirConfig, configJanela(*cfg), relogioReal());
  return 0;
}

}  // namespace
}  // namespace zelto::agente

int main(int argc, char** argv) {
  // The device key passes through this process's memory: no core dump may carry it, and no
  // process of the same user may attach to read it.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  std::vector<std::string> argumentos(argv + (argc > 0 ? 1 : 0), argv + argc);
  namespace n = zelto::agente;
  auto leitura = n::lerLinhaComando(argumentos, argc > 0 ? argv[0] : "zelto-vidudo");
  if (!leitura.opcoes) {
    std::fwrite(leitura.texto.data(), 1, leitura.texto.size(), stderr);
    return leitura.status;
  }
  const n::Opcoes& o = *leitura.opcoes;
  // The environment is read here, once; every mode works from these directories.
  const zelto::identidade::Raizes raizes = zelto::identidade::raizesDoAmbiente();
  zelto::identidade::definirCofrePadrao(zelto::identidade::opcoesCofreDoAmbiente(raizes.dirConfig));
  // The one HTTP client of the process: its connections are kept and reused by every request.
  zelto::rede::ClienteHttp http(zelto::Variaveis::doProcesso());
  switch (n::escolherModo(o)) {
    case n::Modo::Desinstalar:
      return n::modoDesinstalar(o, raizes, http);
    case n::Modo::Parear:
      return n::modoParear(o, raizes, http);
    case n::Modo::Espelho:
      return n::modoEspelho(o, raizes, http);
    case n::Modo::Janela:
      return n::modoJanela(raizes);
    case n::Modo::Servir:
      break;
  }
  return zelto::agente::servir(o, raizes, http);
}
