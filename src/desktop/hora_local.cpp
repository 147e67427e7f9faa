/*
 * Formats an instant through the C library in the machine's zone; the three public functions
 * differ only in their pattern.
 */
#include "desktop/hora_local.h"

#include <ctime>

namespace zelto::desktop {

namespace {

std::string formatar(InstanteCivil t, const char* formato) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (::localtime_r(&s, &tm) == nullptr) return "";
  char buf[64];
  // strftime returns 0 when the text does not fit, which gives an empty string.
  const std::size_t n = std::strftime(buf, sizeof buf, formato, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string horaMinutoLocal(InstanteCivil t) { return formatar(t, "%H:%M"); }
std::string horaMinutoSegundoLocal(InstanteCivil t) { return formatar(t, "%H:%M:%S"); }
std::string dataHoraLocal(InstanteCivil t) { return formatar(t, "%d/%m/%Y %H:%M"); }

}  // namespace zelto::desktop
