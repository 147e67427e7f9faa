#pragma once
// What the agent takes from the machine, built once in main and passed down: the roots, the
// environment variables, the clock, the vault, the network loop, the process launcher and the
// HTTP client. Subsystems
// receive the pieces they use from here; nothing below main reads getenv or picks a vault, loop or
// clock of its own. Tests build their own over a temporary root. Any thread (each piece is).

#include "identidade/cofre.h"
#include "identidade/config.h"

#include "base/processo.h"
#include "base/relogio.h"
#include "base/variaveis.h"
#include "rede/http.h"
#include "rede/websocket.h"

namespace zelto::agente {

struct Ambiente {
  identidade::Raizes raizes;
  Variaveis variaveis;
  Relogio& relogio;
  identidade::Cofre& cofre;
  rede::LacoRede& laco;      // every connection of the agent runs on it
  rede::ClienteHttp& http;   // every HTTP request; its proxy and roots serve the WebSockets too
  const Lancador& lancador;  // every child process of the agent starts through it
};

}  // namespace zelto::agente
