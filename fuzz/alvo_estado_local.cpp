// The local state file is read by any process that shows the status page.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/estado_local.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  std::string_view s(reinterpret_cast<const char*>(dados), n);
  (void)zelto::desktop::decodificarEstadoLocal(s,
                                               std::chrono::system_clock::from_time_t(1765800000));
  return 0;
}
