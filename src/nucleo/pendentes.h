#pragma once
// Stand-ins for the parts of the agent that are not built yet. Each reports that it is not
// available, so the mode that needs it ends with its own fatal line. Any thread.

#include <string>

#include "base/erro.h"
#include "nucleo/config.h"

namespace zelto::nucleo::provisorio {

// The scoreboard's text form.
[[nodiscard]] Resultado<std::string> sincronizarEspelho(const Config& c,
                                                        const std::string& consulta);
[[nodiscard]] Resultado<> abrirJanela(const Config& c);

}  // namespace zelto::nucleo::provisorio
