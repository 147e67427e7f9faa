// The release channel's parsers: the signed envelope, the manifest, the verification with the
// test release key, the version order and the update state file. A manifest that verifies was
// decoded from an envelope that decodes; the version order is antisymmetric; the state survives a
// round trip through its own encoding.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "atualizador/atualizador.h"
#include "base/base64.h"

namespace {
// The public half of the key whose seed signs the corpus's valid envelope.
constexpr std::string_view kChave = "cFyPMdGWLpxmbhseT6tgpd8mCDo2hup4/1m0oe7jdYU=";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho) {
  using namespace zelto::atualizador;
  const std::string_view bytes(reinterpret_cast<const char*>(dados), tamanho);
  static const std::string chave = chavePublica(kChave).value();

  auto env = decodificarEnvelope(bytes);
  auto verificado = verificarEnvelope(bytes, chave);
  if (verificado && !env) std::abort();
  (void)decodificarManifesto(bytes);
  (void)chavePublica(bytes);

  const std::string_view a = bytes.substr(0, tamanho / 2), b = bytes.substr(tamanho / 2);
  const auto ab = compararVersao(a, b), ba = compararVersao(b, a);
  if ((ab > 0) != (ba < 0) || (ab == 0) != (ba == 0)) std::abort();
  if (compararVersao(a, a) != 0) std::abort();

  if (auto e = decodificarEstado(bytes)) {
    auto de_novo = decodificarEstado(codificarEstado(*e));
    if (!de_novo || !(*de_novo == *e)) std::abort();
  }
  return 0;
}
