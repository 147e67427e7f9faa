// The signature tables of WHATWG MIME sniffing, applied as for a resource without a supplied type
// (scriptable types included): HTML, XML and PDF, then the plain-text BOMs and PostScript, then
// images, audio and video, archives, and text/plain when no binary byte shows up.
#include <array>
#include <cstdint>
#include <string_view>

#include "whatsapp/midia.h"

namespace zelto::whatsapp {

namespace {

using Bytes = std::string_view;

// One row of a signature table. Where a mask is given it must be at least as long as the pattern,
// and the pattern must be zero wherever the mask is zero, because casa masks the data only.
struct Assinatura {
  Bytes padrao;
  Bytes mascara;  // empty: every byte compared exactly
  const char* tipo;
};

// Reads a byte as unsigned; where char is signed, 0xff would otherwise be -1 and the comparisons
// and shifts below would go wrong. There is no bounds check, so callers test the size first.
std::uint8_t b(Bytes s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// Compares at a given offset and fails when the data ends before the pattern does, even if the
// missing bytes are masked out. A 0x00 mask byte accepts any value, 0xff demands equality.
bool casa(Bytes dados, Bytes padrao, Bytes mascara, std::size_t inicio = 0) {
  if (dados.size() < inicio + padrao.size()) return false;
  for (std::size_t i = 0; i < padrao.size(); ++i) {
    const std::uint8_t m = mascara.empty() ? 0xff : b(mascara, i);
    if ((b(dados, inicio + i) & m) != b(padrao, i)) return false;
  }
  return true;
}

// Vertical tab (0x0b) is left out on purpose of the set: temByteBinario counts it as binary.
bool espacoEmBranco(std::uint8_t c) {
  return c == 0x09 || c == 0x0a || c == 0x0c || c == 0x0d || c == 0x20;
}

// HTML tags: matched without case after leading white space, followed by a space or ">".
constexpr std::array<Bytes, 17> kTagsHtml = {"<!DOCTYPE HTML",
                                             "<HTML",
                                             "<HEAD",
                                             "<SCRIPT",
                                             "<IFRAME",
                                             "<H1",
                                             "<DIV",
                                             "<FONT",
                                             "<TABLE",
                                             "<A",
                                             "<STYLE",
                                             "<TITLE",
                                             "<B",
                                             "<BODY",
                                             "<BR",
                                             "<P",
                                             "<!--"};

// The extra byte in the size test is the terminator checked at the end. It keeps short tags from
// matching longer words: "<B" accepts "<b>" but not "<body>", which has its own row. A tag that
// ends exactly where the data ends does not match.
bool tagHtml(Bytes dados, std::size_t inicio, Bytes tag) {
  if (dados.size() < inicio + tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    std::uint8_t c = b(dados, inicio + i);
    const std::uint8_t t = b(tag, i);
    // Clearing bit 0x20 turns "h" (0x68) into "H" (0x48). Only letters are folded, so "<", "!",
    // "-", digits and the space must match exactly.
    if (t >= 'A' && t <= 'Z') c &= 0xdf;  // the table's 0xDF mask on letters
    if (c != t) return false;
  }
  const std::uint8_t fim = b(dados, inicio + tag.size());
  return fim == 0x20 || fim == 0x3e;
}

using namespace std::string_view_literals;

// Rows containing a zero byte need the sv suffix: built from a plain literal, the view would end
// at the first zero. The masked bytes after each BOM may hold anything but must be present, so a
// BOM row needs four bytes of data.
const Assinatura kNaoScriptaveis[] = {
    {"%!PS-Adobe-", "", "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain"},
};

// RIFF is a container shared with the audio and video table. The mask skips the four bytes after
// "RIFF", and the text from offset 8 tells the formats apart.
const Assinatura kImagens[] = {
    {"\x00\x00\x01\x00"sv, "", "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "", "image/x-icon"},
    {"BM", "", "image/bmp"},
    {"GIF87a", "", "image/gif"},
    {"GIF89a", "", "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "", "image/png"},
    {"\xFF\xD8\xFF"sv, "", "image/jpeg"},
};

// The "A" of AIFF and AVI is written \x41 because a hex escape takes every hex digit that follows;
// a plain "A" after \x00 would become part of that escape.
const Assinatura kAudioVideo[] = {
    {".snd", "", "audio/basic"},
    {"FORM\x00\x00\x00\x00\x41IFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/aiff"},
    {"ID3", "", "audio/mpeg"},
    {"OggS\x00"sv, "", "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "", "audio/midi"},
    {"RIFF\x00\x00\x00\x00\x41VI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"},
};

// Formats packed inside one of these containers are reported as the container itself.
const Assinatura kArquivos[] = {
    {"\x1F\x8B\x08"sv, "", "application/x-gzip"},
    {"PK\x03\x04"sv, "", "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "", "application/x-rar-compressed"},
};

// The first matching row wins, and nullptr means no row matched. The table is a deduced type so
// that arrays of different lengths can be passed without losing their size.
const char* procurar(Bytes dados, const auto& tabela) {
  for (const auto& a : tabela) {
    if (casa(dados, a.padrao, a.mascara)) return a.tipo;
  }
  return nullptr;
}

// Reads the first four bytes as a big-endian box size, then looks for a brand starting with "mp4".
// The whole box must lie within the data given, which farejarMime cuts to 512 bytes.
bool mp4(Bytes d) {
  if (d.size() < 12) return false;
  // Each byte is widened to 32 unsigned bits before shifting, so a first byte of 0x80 or more does
  // not run into the sign bit of an int.
  const std::uint32_t caixa = (std::uint32_t{b(d, 0)} << 24) | (std::uint32_t{b(d, 1)} << 16) |
                              (std::uint32_t{b(d, 2)} << 8) | b(d, 3);
  if (d.size() < caixa || caixa % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  // Further brands are read every four bytes from offset 16, leaving out bytes 12 to 15. A box of
  // 24 bytes is tested at 16 and 20.
  for (std::size_t lidos = 16; lidos < caixa; lidos += 4) {
    if (lidos + 3 <= d.size() && d.substr(lidos, 3) == "mp4") return true;
  }
  return false;
}

// After the leading signature, searches for the byte pair 42 82 starting at offsets 4 to 37. The
// first pair found decides the result; a later one is not tried.
bool webm(Bytes d) {
  if (d.size() < 4 || d.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
  std::size_t iter = 4;
  while (iter < d.size() && iter < 38) {
    if (iter + 1 < d.size() && b(d, iter) == 0x42 && b(d, iter + 1) == 0x82) {
      iter += 2;
      if (iter >= d.size()) return false;
      // The size of an EBML variable-length integer: its leading zero bits plus one.
      std::size_t tamanho = 1;
      std::uint8_t mascara = 0x80;
      // A first byte of 0x84 has its top bit set, so the length is 1; 0x40 needs one shift, so it
      // is 2. The count stops at 8.
      while (tamanho < 8 && tamanho < d.size() && (b(d, iter) & mascara) == 0) {
        mascara >>= 1;
        ++tamanho;
      }
      iter += tamanho;
      // Demands at least five bytes from here, so a "webm" that ends exactly at the end of the
      // data is not accepted.
      if (iter + 4 >= d.size()) return false;
      std::size_t s = iter;
      while (s < d.size() && b(d, s) == 0) ++s;  // the padded sequence: zeros may precede it
      return d.substr(s).starts_with("webm");
    }
    ++iter;
  }
  return false;
}

// Checks the four-byte frame header at s: eleven set sync bits, then no reserved value in the
// layer, bit rate and sample rate fields. The last two tests also keep mp3SemId3 inside its
// tables, which have 15 and 3 entries.
bool cabecalhoMp3(Bytes d, std::size_t s) {
  if (d.size() < s + 4) return false;
  if (b(d, s) != 0xff || (b(d, s + 1) & 0xe0) != 0xe0) return false;
  if (((b(d, s + 1) & 0x06) >> 1) == 0) return false;   // layer
  if (((b(d, s + 2) & 0xf0) >> 4) == 15) return false;  // bit rate
  if (((b(d, s + 2) & 0x0c) >> 2) == 3) return false;   // sample rate
  return true;
}

// The sync bits alone are weak evidence, so the frame length is computed from the first header and
// a second valid header must stand right where that frame ends.
bool mp3SemId3(Bytes d) {
  if (!cabecalhoMp3(d, 0)) return false;
  static constexpr std::uint32_t kMp3[] = {0,      32000,  40000,  48000,  56000,
                                           64000,  80000,  96000,  112000, 128000,
                                           160000, 192000, 224000, 256000, 320000};
  static constexpr std::uint32_t kMp25[] = {0,     8000,   16000,  24000,  32000,
                                            40000, 48000,  56000,  64000,  80000,
                                            96000, 112000, 128000, 144000, 160000};
  static constexpr std::uint32_t kAmostragem[] = {44100, 48000, 32000};
  const std::uint8_t versao = (b(d, 1) & 0x18) >> 3;
  const std::uint8_t indice = (b(d, 2) & 0xf0) >> 4;
  const std::uint32_t taxa = (versao & 1) != 0 ? kMp25[indice] : kMp3[indice];
  const std::uint32_t freq = kAmostragem[(b(d, 2) & 0x0c) >> 2];
  const std::uint32_t escala = versao == 1 ? 72 : 144;
  // Integer division drops the fraction: a rate of 128000 at 44100 with scale 144 gives 417, and
  // the padding bit makes it 418.
  std::size_t pulados = static_cast<std::size_t>(taxa) * escala / freq;
  if ((b(d, 2) & 0x02) != 0) ++pulados;
  // Below 4 the next header would overlap this one; rate index 0 gives a length of 0 or 1 and is
  // rejected here.
  if (pulados < 4 || pulados > d.size()) return false;
  return cabecalhoMp3(d, pulados);
}

// Tab, line feed, form feed, carriage return and escape (0x1b) pass as text, and so does every
// byte from 0x20 up, so UTF-8 is not taken for binary.
bool temByteBinario(Bytes d) {
  for (unsigned char c : d) {
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Tries the tests in order and returns the first hit, so the order is part of the result. Only the
// first 512 bytes count. Empty input matches no signature and holds no binary byte, so it comes
// out as text/plain.
std::string farejarMime(std::string_view bytes) {
  const Bytes d = bytes.substr(0, 512);
  std::size_t inicio = 0;
  while (inicio < d.size() && espacoEmBranco(b(d, inicio))) ++inicio;
  // Leading white space is skipped for the HTML and XML tests only; every later signature must
  // start at byte 0.
  for (Bytes tag : kTagsHtml) {
    if (tagHtml(d, inicio, tag)) return "text/html";
  }
  if (casa(d, "<?xml", "", inicio)) return "text/xml";
  if (casa(d, "%PDF-", "")) return "application/pdf";
  // The BOM rows must run before the binary check, since UTF-16 text usually contains zero bytes
  // and would otherwise end as application/octet-stream.
  if (const char* t = procurar(d, kNaoScriptaveis)) return t;
  if (const char* t = procurar(d, kImagens)) return t;
  if (const char* t = procurar(d, kAudioVideo)) return t;
  if (mp4(d)) return "video/mp4";
  if (webm(d)) return "video/webm";
  if (mp3SemId3(d)) return "audio/mpeg";
  if (const char* t = procurar(d, kArquivos)) return t;
  if (!temByteBinario(d)) return "text/plain";
  return "application/octet-stream";
}

}  // namespace zelto::whatsapp
