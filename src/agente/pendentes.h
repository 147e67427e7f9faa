#pragma once
// Stand-ins for the parts of the agent that are not built yet. Each reports that it is not
// available, so the mode that needs it ends with its own fatal line. Any thread.

#include <string>

#include "identidade/config.h"

#include "base/erro.h"

namespace zelto::agente::provisorio {

// The scoreboard's text form.
[[nodiscard]] Resultado<std::string> sincronizarEspelho(const identidade::Config& c,
                                                        const std::string& consulta);

}  // namespace zelto::agente::provisorio
