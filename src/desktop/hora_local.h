#pragma once
// Clock texts in the machine's own zone, as the person at the machine reads them: "14:07",
// "14:07:09", "05/03/2025 14:07". Any thread.

#include <string>

#include "base/relogio.h"

namespace zelto::desktop {

std::string horaMinutoLocal(InstanteCivil t);
std::string horaMinutoSegundoLocal(InstanteCivil t);
std::string dataHoraLocal(InstanteCivil t);

}  // namespace zelto::desktop
