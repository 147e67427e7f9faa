#pragma once
// Standard Base64 (RFC 4648 alphabet, "=" padding). Decoding requires the padding and refuses any
// character outside the alphabet; carriage returns and line feeds are skipped. Any thread.

#include <string>
#include <string_view>

#include "base/erro.h"

namespace zelto {

std::string codificarBase64(std::string_view bytes);
// The same, appended to destino: a large text is written straight into the message that carries it.
void anexarBase64(std::string& destino, std::string_view bytes);
// Invalido: "illegal base64 data at input byte %d", the offset of the offending byte.
Resultado<std::string> decodificarBase64(std::string_view texto);

}  // namespace zelto
