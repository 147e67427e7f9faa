#pragma once
// Stand-ins for the parts of the agent that are not built yet. Each reports that it is not
// available, so the mode that needs it ends with its own fatal line. Any thread.

#include <string>

#include "base/erro.h"
#include "nucleo/config.h"

namespace zelto::nucleo::provisorio {

[[nodiscard]] Resultado<> desinstalar(bool manterCadastro);
[[nodiscard]] Resultado<> parear(const std::string& codigo, const std::string& backend,
                                 const std::string& gateway, const std::string& role);
// The scoreboard's text form.
[[nodiscard]] Resultado<std::string> sincronizarEspelho(const Config& c,
                                                        const std::string& consulta);
[[nodiscard]] Resultado<> abrirJanela(const Config& c);
[[nodiscard]] Resultado<> iniciarBandeja();
[[nodiscard]] Resultado<> subirChromium(const std::string& runtimeDir);
// One control channel session; it always ends with an error.
Erro rodar(const Config& c, const std::string& opOffice);

}  // namespace zelto::nucleo::provisorio
