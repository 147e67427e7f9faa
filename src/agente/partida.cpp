/*
 * Merges command-line options into a loaded or new configuration, with separate precedence rules
 * for pairing and serving.
 */
#include "agente/partida.h"

#include <fmt/format.h>

namespace zelto::agente {

namespace {
// Dividing a duration by this gives a plain count of whole days.
constexpr std::chrono::hours kDia{24};
}  // namespace

void aplicarOverridesPareamento(identidade::Config& c, const Opcoes& o) {
  if (!o.painel.empty()) c.PainelURL = o.painel;
  if (!o.runtime.empty()) c.RuntimeDir = o.runtime;
  // A margin under one day is stored as 0, which `aplicarOverridesServir` later reads as not set.
  if (o.renovarAntes.count() > 0) c.RenovarAntesDias = o.renovarAntes / kDia;
}

AjustesServir aplicarOverridesServir(identidade::Config& c, const Opcoes& o) {
  if (c.GatewayURL.empty()) c.GatewayURL = o.gateway;
  if (!o.painel.empty()) c.PainelURL = o.painel;
  AjustesServir a;
  a.runtimeDir = o.runtime.empty() ? c.RuntimeDir : o.runtime;
  // A negative margin also counts as given and hides the file's day count.
  if (o.renovarAntes.count() != 0) {
    a.margemRenovacao = o.renovarAntes;
  } else if (c.RenovarAntesDias > 0) {
    // A day count read from the file may be larger than a duration can hold.
    const auto maximo = std::chrono::nanoseconds::max() / kDia;
    // The limit is 106751 days; 106752 would overflow the product, so it becomes the longest
    // duration instead.
    a.margemRenovacao =
        c.RenovarAntesDias > maximo ? std::chrono::nanoseconds::max() : c.RenovarAntesDias * kDia;
  }
  return a;
}

std::string textoSemPareamento(const std::filesystem::path& dirConfig) {
  return fmt::format("sem pareamento ({}): rode com -parear <codigo>",
                     identidade::caminhoConfig(dirConfig).string());
}

}  // namespace zelto::agente
