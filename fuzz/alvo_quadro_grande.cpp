// Large frames: the head read from a frame's first bytes must never fail, and decoding a frame
// with its largest text taken out of the buffer must give exactly the ordinary decoding (the same
// object, or the same error text). A tiny size makes every text "large".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "canal/despacho.h"
#include "canal/quadro_grande.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  const std::string_view entrada(reinterpret_cast<const char*>(dados), n);
  (void)zelto::canal::lerCabeca(entrada);
  const auto esperado = zelto::canal::decodificarMensagem(entrada);
  std::string quadro(entrada);
  const auto obtido = zelto::canal::decodificarQuadro(quadro, 4);
  if (esperado.has_value() != obtido.has_value()) std::abort();
  if (esperado ? *esperado != *obtido : esperado.error().mensagem() != obtido.error().mensagem()) {
    std::abort();
  }
  return 0;
}
