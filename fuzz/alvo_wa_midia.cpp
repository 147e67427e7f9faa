// Media sources of send requests (data: URIs and plain Base64; web addresses are not fetched
// here), the MIME sniffer over their bytes, and the address guard's reading of dialled addresses.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/variaveis.h"
#include "rede/http.h"
#include "whatsapp/midia.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t n) {
  const std::string_view s(reinterpret_cast<const char*>(dados), n);
  (void)zelto::whatsapp::farejarMime(s);
  (void)zelto::whatsapp::guardarDestino(s);
  if (s.starts_with("http://") || s.starts_with("https://")) return 0;
  static zelto::rede::ClienteHttp semUso{zelto::Variaveis{}};
  static const zelto::whatsapp::OpcoesHttpWa semRede{};
  auto m = zelto::whatsapp::bytesDaMidia(s, semUso, semRede);
  if (m) (void)zelto::whatsapp::farejarMime(m->bytes);
  return 0;
}
