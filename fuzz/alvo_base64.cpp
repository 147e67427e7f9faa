// Base64 arrives from the gateway (nonces), the backend and document requests.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  std::string_view s(reinterpret_cast<const char*>(dados), n);
  auto r = zelto::decodificarBase64(s);
  if (r) {
    // Whatever decodes must encode back to a text that decodes to the same bytes.
    auto volta = zelto::decodificarBase64(zelto::codificarBase64(*r));
    if (!volta || *volta != *r) std::abort();
  }
  return 0;
}
