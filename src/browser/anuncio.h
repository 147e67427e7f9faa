#pragma once
// The runtime's announcement line: one JSON object with the browser server's endpoint ("ws"), the
// browser's pid ("pid") and the Playwright version ("playwrightVersion"). Member names match in
// any letter case, unknown members are ignored, a member of the wrong type makes the line
// unreadable. Pure functions; any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/erro.h"

namespace zelto::browser {

struct Anuncio {
  std::string ws;
  std::int64_t pid = 0;
  std::string PlaywrightVersao;
};

// s without leading and trailing Unicode white space (ASCII blanks, CR, LF, NBSP, ...).
std::string_view apararEspacos(std::string_view s);

// Decodes an already trimmed line. A missing or null member leaves its field empty or 0.
// Invalido when the text is not JSON, not an object, or a member has the wrong JSON type.
[[nodiscard]] Resultado<Anuncio> decodificarAnuncio(std::string_view linha);

// The whole step the launcher takes on the first line of the runtime's output (line feed
// included or not): trims it and decodes it; on failure the error reads
// "anuncio do runtime ilegivel (<trimmed line, quoted>): <cause>".
[[nodiscard]] Resultado<Anuncio> lerAnuncio(std::string_view linha);

}  // namespace zelto::browser
