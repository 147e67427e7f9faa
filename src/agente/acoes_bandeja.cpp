/*
 * Connects the desktop tray to the agent: it fills a set of callbacks and labels, adds the health
 * and pause queries, and starts the tray with them. The callbacks hold the agent by reference, so
 * it must outlive the tray. Configuration values and paths are copied in, so later changes to them
 * do not reach the menu.
 */
#include "agente/acoes_bandeja.h"

#include <cstdlib>

#include "base/formato.h"
#include "base/log.h"
#include "desktop/abrir.h"

namespace zelto::agente {

desktop::ConfigJanela configJanela(const identidade::Config& c) {
  return {.OfficeKey = c.OfficeKey,
          .DeviceID = c.DeviceID,
          .PainelURL = c.PainelURL,
          .BackendURL = c.BackendURL};
}

desktop::AcoesBandeja acoesBandeja(Agente& agente, const identidade::Config& cfg,
                                   identidade::Raizes raizes, std::function<void()> pedirChecagem) {
  desktop::AcoesBandeja a;
  a.abrirJanela = [&agente, janela = configJanela(cfg), dirConfig = raizes.dirConfig] {
    logar("bandeja: abrindo a tela desta maquina");
    desktop::abrirJanela(dirConfig, janela, agente.relogio(), agente.lancador());
  };
  // Without a panel address the menu opens the backend's, less its final slash. The `painelURL`
  // label further down keeps the configured value, even when empty.
  const std::string painel = cfg.PainelURL.empty() ? semBarraFinal(cfg.BackendURL) : cfg.PainelURL;
  a.abrirPainel = [&agente, painel] {
    logf("bandeja: abrindo painel {}", painel);
    desktop::abrirNoDesktop(agente.lancador(), painel);
  };
  a.pausar1h = [&agente] { agente.pausar1h(); };
  a.verLog = [&agente, log = raizes.log.string()] {
    logf("bandeja: abrindo o log em {}", log);
    desktop::abrirNoDesktop(agente.lancador(), log);
  };
  a.checarUpdate = [pedir = std::move(pedirChecagem)] {
    logar("bandeja: checagem de atualizacao pedida pelo usuario");
    // The caller may pass no check function; the request is then only logged.
    if (pedir) pedir();
  };
  a.sair = [&agente] {
    logar("bandeja: saida pedida pelo usuario");
    // Has to be called explicitly, since _Exit runs no destructors or atexit handlers that could
    // do it.
    agente.canal().fecharCanalEChromium();
    // Ends inside the bus call, as the signal path does: no destructor runs on the way out, so
    // none waits for the very thread that is answering this call.
    std::_Exit(0);
  };
  a.painelURL = cfg.PainelURL;
  a.officeKey = cfg.OfficeKey;
  a.deviceID = cfg.DeviceID;
  a.gatewayOnline = [&agente] { return agente.maquina().gatewayEstaOnline(); };
  return a;
}

Resultado<std::unique_ptr<desktop::Bandeja>> subirBandeja(Agente& agente,
                                                          const identidade::Config& cfg,
                                                          const identidade::Raizes& raizes,
                                                          std::function<void()> pedirChecagem,
                                                          desktop::OpcoesBandeja opcoes) {
  // These two replace whatever the caller put in `opcoes`, while a clock already set there is
  // kept.
  opcoes.coletarSaude = [&agente] { return agente.maquina().coletarSaude(); };
  opcoes.estaPausado = [&agente] { return agente.maquina().estaPausado(); };
  if (opcoes.relogio == nullptr) opcoes.relogio = &agente.relogio();
  return desktop::iniciarBandeja(acoesBandeja(agente, cfg, raizes, std::move(pedirChecagem)),
                                 std::move(opcoes));
}

}  // namespace zelto::agente
