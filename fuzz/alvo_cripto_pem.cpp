// PEM texts from outside (certificates from the backend and in "hello", signing requests, keys):
// every reader must give a value or an error, never crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/cripto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view texto(reinterpret_cast<const char*>(data), size);
  using namespace zelto::cripto;
  (void)primeiroBlocoPem(texto);
  if (auto c = Certificado::lerPem(texto)) {
    (void)c->naoDepois();
    (void)c->sujeitoCn();
    (void)c->impressaoDigital();
    (void)c->chavePublica().pontoPublico();
    (void)c->emitidoPor(*c);
  }
  (void)lerCsr(texto);
  (void)ChaveEc::lerPem(texto);
  (void)ChavePublica::lerPem(texto);
  (void)ChavePublica::lerDer(texto);
  (void)Certificado::lerDer(texto);
  return 0;
}
