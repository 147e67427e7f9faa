// The challenge answer's decoding; a nonce that decodes is never empty and survives a re-encoding.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "identidade/backend.h"
#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho) {
  std::string_view bytes(reinterpret_cast<const char*>(dados), tamanho);
  auto nonce = zelto::identidade::decodificarDesafio(bytes);
  if (!nonce) return 0;
  if (nonce->empty()) std::abort();
  const nlohmann::json j = {{"result", {{"data", {{"nonce", *nonce}}}}}};
  auto de_novo = zelto::identidade::decodificarDesafio(j.dump());
  if (!de_novo || *de_novo != *nonce) std::abort();
  return 0;
}
