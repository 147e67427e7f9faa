// Durations from the command line and dates from the backend and stored files.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/formato.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  std::string_view s(reinterpret_cast<const char*>(dados), n);
  auto d = zelto::lerDuracao(s);
  if (d) (void)zelto::duracaoCurta(*d);
  auto t = zelto::lerRfc3339(s);
  if (t) (void)zelto::rfc3339Utc(*t);
  (void)zelto::aspas(s);
  return 0;
}
