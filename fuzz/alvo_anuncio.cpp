// The first line a Playwright runtime writes: trimmed, decoded, every error a value.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "browser/anuncio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelto::browser;
  const std::string_view linha(reinterpret_cast<const char*>(data), size);
  const std::string_view aparada = apararEspacos(linha);
  if (apararEspacos(aparada) != aparada) __builtin_trap();
  auto a = lerAnuncio(linha);
  if (!a && a.error().mensagem().rfind("anuncio do runtime ilegivel (", 0) != 0) __builtin_trap();
  return 0;
}
