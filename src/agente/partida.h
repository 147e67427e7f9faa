#pragma once
// What the command line changes in the configuration, per mode: pairing saves its overrides,
// serve mode applies its own in memory only. Pure functions; any thread.

#include <chrono>
#include <filesystem>
#include <string>

#include "agente/linha_comando.h"
#include "identidade/config.h"

namespace zelto::agente {

// -painel and -runtime when non-empty; -renovar-antes when positive, as whole days (36h gives 1,
// 12h gives 0).
void aplicarOverridesPareamento(identidade::Config& c, const Opcoes& o);

struct AjustesServir {
  std::string runtimeDir;  // handed to the browser runtime launcher; may be empty
  // Renewal margin; zero or negative means the renewal loop's own default.
  std::chrono::nanoseconds margemRenovacao{0};
};
// The configuration's gatewayUrl wins over -gateway; -painel replaces painelUrl when non-empty;
// the runtime directory and renewal margin prefer the command line. -backend plays no part.
AjustesServir aplicarOverridesServir(identidade::Config& c, const Opcoes& o);

// "sem pareamento (<config path>): rode com -parear <codigo>"
std::string textoSemPareamento(const std::filesystem::path& dirConfig);

}  // namespace zelto::agente
