#pragma once
// Serve mode: log file, configuration and its overrides, tray, browser runtime, background loops,
// then control channel sessions for ever under the supervisor. One thread (the main one), called
// before any other thread exists.

#include "agente/agente.h"
#include "agente/ambiente.h"
#include "agente/linha_comando.h"
#include "identidade/config.h"

namespace zelto::agente {

// The parts serve mode plugs in from other folders; see servir.cpp. They keep their files under
// ambiente.raizes.dirConfig; the environment outlives them.
Ganchos ganchosDoAgente(const Ambiente& ambiente);

// Runs serve mode in the environment main built and returns the process's exit status: 1 after
// a fatal line. SIGINT and SIGTERM end the process with status 0 once the first session has said
// hello.
int servir(const Opcoes& o, const Ambiente& ambiente);
int servir(const Opcoes& o, const Ambiente& ambiente, Ganchos ganchos);

}  // namespace zelto::agente
