// The renewal answer's decoding; whatever decodes survives a re-encoding unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "identidade/renovacao.h"
#include <nlohmann/json.hpp>

// Takes a renewal answer through decoding, hand-built JSON and a second decoding, aborting if that
// fails or a certificate field differs. Refused input returns early.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dados, size_t tamanho) {
  std::string_view bytes(reinterpret_cast<const char*>(dados), tamanho);
  auto r = zelto::identidade::decodificarRenovacao(bytes);
  if (!r) return 0;
  // Only result.data is rebuilt, so the second decoding must succeed without any other member.
  const nlohmann::json j = {{"result",
                             {{"data",
                               {{"certPem", r->certPem},
                                {"caPem", r->caPem},
                                {"certNotAfter", r->certNotAfter},
                                {"certFingerprint", r->certFingerprint}}}}}};
  // dump() throws on strings that are not valid UTF-8, so such text in a decoded field also stops
  // the run.
  auto d = zelto::identidade::decodificarRenovacao(j.dump());
  if (!d || d->certPem != r->certPem || d->caPem != r->caPem ||
      d->certNotAfter != r->certNotAfter || d->certFingerprint != r->certFingerprint) {
    std::abort();
  }
  return 0;
}
