// The reference backend's mirror query parameters come from the network: a "desde" clock and a
// cursor. Any text must give a page or an Invalido error, never a crash or an endless scan.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/relogio.h"
#include "referencia/espelho_fonte.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zelto::referencia::FonteEspelho;
  static std::unique_ptr<FonteEspelho> fonte = [] {
    auto f = FonteEspelho::montar({{}, 40}, zelto::relogioReal());
    return f ? std::move(*f) : nullptr;
  }();
  if (!fonte) return 0;
  std::string texto(reinterpret_cast<const char*>(data), size);
  auto quebra = texto.find('\n');
  std::string desde = texto.substr(0, quebra);
  std::string cursor = quebra == std::string::npos ? "" : texto.substr(quebra + 1);
  if (auto r = FonteEspelho::lerRelogio(desde)) {
    // What parses must print back to the same clock.
    if (FonteEspelho::lerRelogio(FonteEspelho::textoRelogio(*r)) != r) __builtin_trap();
  }
  (void)fonte->pagina("arquivos", 7, desde, cursor);
  (void)fonte->pagina("processos", 500, "", cursor);
  return 0;
}
