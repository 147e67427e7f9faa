// The pairing answer's decoding; whatever decodes survives a re-encoding unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "identidade/pareamento.h"
#include <nlohmann/json.hpp>

// Decodes the input as a pairing answer, rebuilds the JSON by hand from the decoded fields and
// decodes that again. Input the decoder refuses ends the run quietly; a refused or changed second
// result aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho) {
  using zelto::identidade::RespostaPareamento;
  std::string_view bytes(reinterpret_cast<const char*>(dados), tamanho);
  auto r = zelto::identidade::decodificarPareamento(bytes);
  if (!r) return 0;
  // The code sits at the top level and the rest under result.data. A new decoded field must be
  // added both here and to the comparison, or its loss goes unnoticed.
  const nlohmann::json j = {{"code", r->code},
                            {"result",
                             {{"data",
                               {{"deviceId", r->deviceId},
                                {"officeKey", r->officeKey},
                                {"role", r->role},
                                {"certPem", r->certPem},
                                {"caPem", r->caPem},
                                {"certFingerprint", r->certFingerprint},
                                {"certNotAfter", r->certNotAfter}}}}}};
  auto d = zelto::identidade::decodificarPareamento(j.dump());
  // Testing d first stops the chain before a failed decode is dereferenced.
  if (!d || d->code != r->code || d->deviceId != r->deviceId || d->officeKey != r->officeKey ||
      d->role != r->role || d->certPem != r->certPem || d->caPem != r->caPem ||
      d->certFingerprint != r->certFingerprint || d->certNotAfter != r->certNotAfter) {
    std::abort();
  }
  return 0;
}
