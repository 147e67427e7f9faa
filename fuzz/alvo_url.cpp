// Addresses and proxy variables come from configuration, the environment and redirects: parse
// them and pick a proxy, with the input split into address and no_proxy at the first newline.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rede/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view entrada(reinterpret_cast<const char*>(data), size);
  const auto quebra = entrada.find('\n');
  const std::string_view endereco = entrada.substr(0, quebra);
  const std::string_view noProxy =
      quebra == std::string_view::npos ? std::string_view{} : entrada.substr(quebra + 1);
  auto url = zelto::rede::analisarUrl(endereco);
  if (url) {
    (void)url->hostPorta();
    (void)url->cabecalhoHost();
    zelto::rede::AmbienteProxy ambiente{"http://p:1", "p:2", std::string(noProxy)};
    (void)zelto::rede::escolherProxy(*url, ambiente);
  }
  return 0;
}
