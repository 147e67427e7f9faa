// The mirror's answers come from the backend: a manifest, pages of records, key lists, and the
// records' own JSON that the searchable text is made of. Any bytes must give a value or an
// Invalido error, never a crash.

#include <cstddef>
#include <cstdint>
#include <string>

#include "espelho/interno.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace e = zelto::espelho;
  const std::string entrada(reinterpret_cast<const char*>(data), size);
  std::string a = entrada;
  if (auto p = e::decodificarPagina(a)) {
    for (const auto& l : p->linhas) (void)e::textoDeBusca(l.linha);
  }
  std::string b = entrada;
  (void)e::decodificarManifesto(b);
  std::string c = entrada;
  (void)e::decodificarChaves(c);
  (void)e::textoDeBusca(entrada);
  (void)e::extensaoDe(entrada);
  return 0;
}
