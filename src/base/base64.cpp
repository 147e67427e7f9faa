/*
 * Converts bytes to Base64 and back, three bytes to four symbols. The decoding table is computed
 * from the encoding alphabet at compile time, so the two directions cannot disagree. Encoding has
 * no failure result; decoding walks the text once, quantum by quantum, and stops at the first
 * problem with its offset.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace zelto {
namespace {

constexpr char kAlfabeto[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> tabela() {
  std::array<int8_t, 256> t{};
  // -1 marks a byte outside the alphabet. "=" and line breaks are -1 too, so the decoder handles
  // them before its lookup.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlfabeto[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kValor = tabela();

std::unexpected<Erro> corrompido(std::size_t pos) {
  return falha(fmt::format("illegal base64 data at input byte {}", pos), Tipo::Invalido);
}

}  // namespace

std::string codificarBase64(std::string_view bytes) {
  std::string s;
  anexarBase64(s, bytes);
  return s;
}

void anexarBase64(std::string& s, std::string_view bytes) {
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 symbols.
  s.reserve(s.size() + (bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The uint8_t casts stop bytes above 0x7F from being sign-extended over their neighbours.
    // "Man" becomes 0x4D616E, then 19, 22, 5, 46, which is "TWFu".
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) |
                       (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    s += kAlfabeto[(v >> 18) & 63];
    s += kAlfabeto[(v >> 12) & 63];
    s += kAlfabeto[(v >> 6) & 63];
    s += kAlfabeto[v & 63];
  }
  const std::size_t resto = bytes.size() - i;
  if (resto > 0) {
    // The missing bytes count as zero bits: "M" gives "TQ==" and "Ma" gives "TWE=".
    uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
    if (resto == 2) v |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
    s += kAlfabeto[(v >> 18) & 63];
    s += kAlfabeto[(v >> 12) & 63];
    s += resto == 2 ? kAlfabeto[(v >> 6) & 63] : '=';
    s += '=';
  }
}

Resultado<std::string> decodificarBase64(std::string_view texto) {
  std::string saida;
  saida.reserve(texto.size() / 4 * 3);
  std::size_t i = 0;
  auto pularQuebras = [&] {
    while (i < texto.size() && (texto[i] == '\r' || texto[i] == '\n')) ++i;
  };
  while (true) {
    pularQuebras();
    if (i >= texto.size()) return saida;
    // One quantum of four symbols; its start is where an incomplete one is reported.
    const std::size_t inicio = i;
    uint32_t v = 0;
    int n = 0;
    int enchimento = 0;
    while (n < 4) {
      pularQuebras();
      if (i >= texto.size()) return corrompido(inicio);
      const char c = texto[i];
      if (c == '=') {
        if (n < 2) return corrompido(i);
        // After two symbols two "=" are due, after three only one; before that, "=" is refused.
        enchimento = 4 - n;
        ++i;
        if (enchimento == 2) {
          pularQuebras();
          if (i >= texto.size()) return corrompido(i);
          if (texto[i] != '=') return corrompido(i);
          ++i;
        }
        pularQuebras();
        // Padding ends the data, so only line breaks may follow it.
        if (i < texto.size()) return corrompido(i);
        break;
      }
      const int8_t d = kValor[static_cast<unsigned char>(c)];
      if (d < 0) return corrompido(i);
      v = (v << 6) | static_cast<uint32_t>(d);
      ++n;
      ++i;
    }
    // Moves a short quantum to where a full one would be. For "TQ==", v is 0x4D0, shifted by 12 to
    // 0x4D0000, and the first byte out is 0x4D.
    v <<= 6 * (4 - n);
    saida += static_cast<char>((v >> 16) & 0xFF);
    if (n >= 3) saida += static_cast<char>((v >> 8) & 0xFF);
    if (n == 4) saida += static_cast<char>(v & 0xFF);
    if (enchimento > 0) return saida;
  }
}

}  // namespace zelto
