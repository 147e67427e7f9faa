#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding). Decoding is strict: padding required, no
// characters outside the alphabet, no blanks, no stray bits. Any thread.

#include <string>
#include <string_view>

#include "base/erro.h"

namespace zelto {

std::string codificarBase64(std::string_view bytes);
// Invalido with the offset of the first bad byte ("base64 ilegivel no byte %d").
Resultado<std::string> decodificarBase64(std::string_view texto);

}  // namespace zelto
