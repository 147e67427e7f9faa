// Lines the WhatsApp client process writes on its standard output.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "whatsapp/cliente_processo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  const std::string_view linha(reinterpret_cast<const char*>(dados), n);
  auto l = zelto::whatsapp::lerLinhaCliente(linha);
  if (l.ok) (void)l.ok->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
