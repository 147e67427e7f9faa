#pragma once
// Large frames from the gateway. A request's "type" and "opId" are read from its first bytes, so
// that one too large to keep can still be answered; and a large request is decoded without a
// copy of its largest text (a document or media in Base64): that text is made, in place, of the
// frame's own buffer. Any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/erro.h"

namespace zelto::canal {

// What the first bytes of a frame say: the top-level members "type" (when a text) and "opId"
// (its text form, when a scalar). Only members that arrive whole count; one cut off by the end of
// the bytes given, and every member after it, are not there.
struct CabecaMensagem {
  std::optional<std::string> tipo;
  std::optional<std::string> opId;
};
CabecaMensagem lerCabeca(std::string_view inicio);

// A text shorter than this is copied into the decoded object like any other.
inline constexpr std::size_t kTextoGrande = 1 << 20;

// The same object as decodificarMensagem(quadro), with the same errors. For a "word.req" or
// "wa.req" whose largest text member (inside objects, a few levels down) is at least `minimo`
// bytes, that text takes over quadro's buffer instead of being copied, and quadro is left empty:
// requests never need their raw frame afterwards.
[[nodiscard]] Resultado<nlohmann::json> decodificarQuadro(std::string& quadro,
                                                          std::size_t minimo = kTextoGrande);

}  // namespace zelto::canal
