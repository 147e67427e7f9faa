#pragma once
// The pairing code as a picture: a QR code with error correction level M drawn in a 320 x 320
// grey PNG, modules scaled to whole pixels and centred in a quiet zone. Any thread.

#include <string>
#include <string_view>

#include "base/erro.h"

namespace zelto::whatsapp {

inline constexpr int kLadoQr = 320;

// The PNG bytes; an error when the text does not fit a QR code or the encoder fails.
[[nodiscard]] Resultado<std::string> pngDoQr(std::string_view texto);

}  // namespace zelto::whatsapp
