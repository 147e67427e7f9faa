// The %v text form of any JSON value the agent may receive.
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/formato.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho) {
  std::string_view bytes(reinterpret_cast<const char*>(dados), tamanho);
  auto j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded()) return 0;
  (void)zelto::textoDe(j);
  (void)zelto::textoDe(nullptr);
  (void)zelto::textoDoMembro(j, "type");
  return 0;
}
