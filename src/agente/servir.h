#pragma once
// Serve mode: log file, configuration and its overrides, tray, browser runtime, background loops,
// then control channel sessions for ever under the supervisor. One thread (the main one), called
// before any other thread exists.

#include "agente/agente.h"
#include "agente/linha_comando.h"
#include "identidade/config.h"

namespace zelto::agente {

// The parts serve mode plugs in from other folders; see servir.cpp. They keep their files under
// raizes.dirConfig and make their requests through `http`.
Ganchos ganchosDoAgente(const identidade::Raizes& raizes, rede::ClienteHttp& http);

// Runs serve mode over the directories main resolved and returns the process's exit status: 1
// after a fatal line. SIGINT and SIGTERM end the process with status 0 once the first session has
// said hello.
int servir(const Opcoes& o, const identidade::Raizes& raizes, rede::ClienteHttp& http);
int servir(const Opcoes& o, const identidade::Raizes& raizes, rede::ClienteHttp& http,
           Ganchos ganchos);

}  // namespace zelto::agente
