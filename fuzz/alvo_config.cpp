// config.json's decoding; whatever decodes must encode and decode back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "identidade/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho) {
  std::string_view bytes(reinterpret_cast<const char*>(dados), tamanho);
  auto c = zelto::identidade::decodificarConfig(bytes);
  if (!c) return 0;
  auto de_novo = zelto::identidade::decodificarConfig(zelto::identidade::codificarConfig(*c));
  if (!de_novo || !(*de_novo == *c)) std::abort();
  return 0;
}
