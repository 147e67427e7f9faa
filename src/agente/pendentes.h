#pragma once
// Stand-ins for the parts of the agent that are not built yet. Each reports that it is not
// available, so the mode that needs it ends with its own fatal line. Any thread.

#include "identidade/config.h"

#include "base/erro.h"

namespace zelto::agente::provisorio {

[[nodiscard]] Resultado<> abrirJanela(const identidade::Config& c);

}  // namespace zelto::agente::provisorio
