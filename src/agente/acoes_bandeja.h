#pragma once
// The tray of serve mode: the six menu actions made from the serving agent, its configuration
// and the update loop's request hook, and the page's view of the configuration. Any thread.

#include <filesystem>
#include <functional>
#include <memory>

#include "agente/agente.h"
#include "identidade/config.h"

#include "base/erro.h"
#include "desktop/bandeja.h"
#include "desktop/janela.h"

namespace zelto::agente {

desktop::ConfigJanela configJanela(const identidade::Config& c);

// `raizes`: the page goes to its configuration directory, "see the log" opens its log file.
// `pedirChecagem` offers one token to the update loop without waiting; empty when the agent runs
// without one, and then the request is only logged.
desktop::AcoesBandeja acoesBandeja(Agente& agente, const identidade::Config& cfg,
                                   identidade::Raizes raizes, std::function<void()> pedirChecagem);

// Starts the tray with those actions and the agent's figures.
[[nodiscard]] Resultado<std::unique_ptr<desktop::Bandeja>> subirBandeja(
    Agente& agente, const identidade::Config& cfg, const identidade::Raizes& raizes,
    std::function<void()> pedirChecagem, desktop::OpcoesBandeja opcoes = {});

}  // namespace zelto::agente
