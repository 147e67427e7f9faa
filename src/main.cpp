// zelto-vidudo: reads the command line, picks the mode and runs it. A fatal condition is one log
// line and status 1; a bad command line is status 2.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agente/acoes_bandeja.h"
#include "agente/ambiente.h"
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

int modoDesinstalar(const Opcoes& o, const Ambiente& amb) {
  if (auto r = identidade::desinstalar(amb.http, amb.raizes.dirConfig, o.manterCadastro,
                                       {.cofre = &amb.cofre, .relogio = &amb.relogio});
      !r) {
    return fatal("DESINSTALACAO INCOMPLETA: " + r.error().mensagem());
  }
  return 0;
}

int modoParear(const Opcoes& o, const Ambiente& amb) {
  const identidade::Raizes& raizes = amb.raizes;
  if (auto r = identidade::parear(amb.http, raizes.dirConfig, o.parear, o.backend, o.gateway,
                                  o.role, {.cofre = &amb.cofre});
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

int modoEspelho(const Opcoes& o, const Ambiente& amb) {
  const identidade::Raizes& raizes = amb.raizes;
  auto cfg = identidade::carregarConfig(raizes.dirConfig);
  if (!cfg) return fatal(textoSemPareamento(raizes.dirConfig));
  espelho::OpcoesEspelho oe;
  const auto dirEspelho = amb.variaveis.ler("ZELTO_ESPELHO_DIR");
  oe.raiz = espelho::raizEspelho(dirEspelho ? dirEspelho->c_str() : nullptr, raizes.dirConfig);
  oe.cofre = &amb.cofre;
  oe.relogio = &amb.relogio;
  oe.progresso = ::isatty(STDERR_FILENO) == 1;
  // The viewer is built and installed beside the agent's program file.
  if (auto exe = browser::executavelProprio())
    oe.programaVisor = exe->parent_path() / "abrir-espelho";
  auto placar = espelho::sincronizarEspelho(amb.http, *cfg, o.espelhoConsulta, oe);
  if (!placar) return fatal("ESPELHO: " + placar.error().mensagem());
  const std::string texto = placar->String();
  std::fwrite(texto.data(), 1, texto.size(), stdout);
  return 0;
}

int modoJanela(const Ambiente& amb) {
  auto cfg = identidade::carregarConfig(amb.raizes.dirConfig);
  if (!cfg) return fatal(textoSemPareamento(amb.raizes.dirConfig));
  desktop::abrirJanela(amb.raizes.dirConfig, configJanela(*cfg), amb.relogio, amb.lancador);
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
  // The environment is read here, once, and every mode works inside what is built from it.
  namespace id = zelto::identidade;
  const zelto::Variaveis variaveis = zelto::Variaveis::doProcesso();
  const id::Raizes raizes = id::raizesDoAmbiente(variaveis);
  // Every child process of every mode starts through this one, with these variables.
  const zelto::Lancador lancador(variaveis);
  auto opcoesCofre = id::opcoesCofre(raizes.dirConfig, variaveis);
  opcoesCofre.secretTool.lancador = &lancador;
  id::CofreMedido cofre(std::move(opcoesCofre));
  zelto::rede::LacoRede laco;
  // The one HTTP client of the process: its connections are kept and reused by every request.
  zelto::rede::ClienteHttp http(variaveis);
  const n::Ambiente ambiente{raizes, variaveis, zelto::relogioReal(), cofre, laco, http, lancador};
  switch (n::escolherModo(o)) {
    case n::Modo::Desinstalar:
      return n::modoDesinstalar(o, ambiente);
    case n::Modo::Parear:
      return n::modoParear(o, ambiente);
    case n::Modo::Espelho:
      return n::modoEspelho(o, ambiente);
    case n::Modo::Janela:
      return n::modoJanela(ambiente);
    case n::Modo::Servir:
      break;
  }
  return n::servir(o, ambiente);
}
