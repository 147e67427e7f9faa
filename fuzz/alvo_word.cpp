// "word.req" bodies come from the gateway; pendente.json is read back from disk. The first byte
// picks the parser, the rest is its input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/formato.h"
#include "word/word.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  if (n == 0) return 0;
  const std::string_view resto(reinterpret_cast<const char*>(dados) + 1, n - 1);
  if (dados[0] % 2 == 0) {
    const nlohmann::json d = nlohmann::json::parse(resto, nullptr, false);
    const nlohmann::json* p = d.is_discarded() ? nullptr : &d;
    auto pedido = zelto::word::lerPedidoAbrir(p);
    if (pedido) {
      // Whatever was accepted names one plain entry of the session's directory.
      if (!zelto::word::componenteSeguro(pedido->id) ||
          !zelto::word::componenteSeguro(pedido->nome)) {
        __builtin_trap();
      }
    }
    if (p != nullptr && p->is_object()) {
      (void)zelto::word::componenteSeguro(zelto::textoDoMembro(*p, "sessionId"));
    }
    (void)zelto::word::nomeSeguro(resto);
  } else {
    (void)zelto::word::decodificarPendente(resto);
  }
  return 0;
}
