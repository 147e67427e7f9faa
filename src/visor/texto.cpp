// Escaping stored texts into HTML, the search expression, and the checks that stand between a
// value from the store and the file system or a response header.

#include <algorithm>

#include "visor/visor.h"

namespace zelto::visor {

namespace {

// Terms beyond the sixteenth are ignored. The limit below is in bytes, not characters, and a
// longer term is left out whole.
constexpr std::size_t kMaxTermos = 16;
constexpr std::size_t kMaxTermo = 200;

// Both kinds of quote are escaped, so the result can stand inside an attribute as well as between
// tags.
void escapar(std::string& r, char c) {
  switch (c) {
    case '&':
      r += "&amp;";
      break;
    case '<':
      r += "&lt;";
      break;
    case '>':
      r += "&gt;";
      break;
    case '"':
      r += "&quot;";
      break;
    case '\'':
      r += "&#39;";
      break;
    default:
      // Drops the other control bytes. The cast matters: where char is signed, the bytes of
      // accented letters are negative and would be dropped too.
      if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n' || c == '\r') r += c;
  }
}

// The code point starting at s[i] and its length; a broken sequence reads as one byte.
std::pair<char32_t, std::size_t> pontoDeCodigo(std::string_view s, std::size_t i) {
  const auto u = static_cast<unsigned char>(s[i]);
  std::size_t n = u >= 0xf0 ? 4 : u >= 0xe0 ? 3 : u >= 0xc0 ? 2 : 1;
  if (n == 1 || i + n > s.size()) return {u, 1};
  // The mask keeps the first byte's payload: 0x1f, 0x0f or 0x07 for 2, 3 or 4 bytes. For "é", c3
  // a9, that is 3, then 3 << 6 | 0x29 = 0xe9.
  char32_t cp = u & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) return {u, 1};
    cp = (cp << 6) | (c & 0x3f);
  }
  return {cp, n};
}

// Would the index's tokenizer keep anything of this term? Letters and digits, roughly: a term of
// punctuation alone becomes an empty phrase, which matches nothing and would empty the search.
bool temPalavra(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto [cp, n] = pontoDeCodigo(s, i);
    i += n;
    if ((cp >= '0' && cp <= '9') || ((cp | 0x20) >= 'a' && (cp | 0x20) <= 'z')) return true;
    // n > 1 keeps stray bytes from passing as letters. The exceptions are the signs × and ÷ and
    // blocks of punctuation, symbols and emoji.
    if (n > 1 && cp >= 0xc0 && cp != 0xd7 && cp != 0xf7 && !(cp >= 0x2000 && cp <= 0x2bff) &&
        !(cp >= 0x3000 && cp <= 0x303f) && !(cp >= 0xfe00 && cp <= 0xfe6f) && cp < 0x1f000) {
      return true;
    }
  }
  return false;
}

bool hexadecimal(char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

}  // namespace

std::string html(std::string_view s) {
  std::string r;
  r.reserve(s.size() + s.size() / 8);
  for (char c : s) escapar(r, c);
  return r;
}

// Bytes 1 and 2 open and close a highlight. One out of turn goes to escapar(), which drops it, and
// a highlight still open at the end is closed, so the tags always pair up.
std::string realcar(std::string_view s) {
  std::string r;
  r.reserve(s.size() + 32);
  bool aberto = false;
  for (char c : s) {
    if (c == '\x01' && !aberto) {
      r += "<mark>";
      aberto = true;
    } else if (c == '\x02' && aberto) {
      r += "</mark>";
      aberto = false;
    } else {
      escapar(r, c);
    }
  }
  if (aberto) r += "</mark>";
  return r;
}

// Each term is quoted, so a typed OR or bracket is text and not an operator: contrato "ação civil"
// proc* becomes "contrato" AND "ação civil" AND "proc"*. With no usable term the result is empty.
std::string expressaoDeBusca(std::string_view entrada) {
  // Control bytes separate words: a NUL would end the index's reading of a quoted term.
  std::string limpo(entrada);
  for (char& c : limpo) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') c = ' ';
  }
  const std::string_view texto = limpo;
  std::vector<std::string> termos;
  std::size_t i = 0;
  while (i < texto.size() && termos.size() < kMaxTermos) {
    const char c = texto[i];
    if (c == ' ') {
      ++i;
      continue;
    }
    std::string_view termo;
    if (c == '"') {
      const auto fecha = texto.find('"', i + 1);
      // A quote never closed takes the rest of the text as its phrase.
      termo = texto.substr(i + 1, fecha == std::string_view::npos ? fecha : fecha - i - 1);
      i = fecha == std::string_view::npos ? texto.size() : fecha + 1;
    } else {
      // Stops at a quote as well, so a phrase may follow a word without a space. c is neither, so
      // at least one character is taken.
      const auto fim = texto.find_first_of(" \"", i);
      termo = texto.substr(i, fim == std::string_view::npos ? fim : fim - i);
      i = fim == std::string_view::npos ? texto.size() : fim;
    }
    bool prefixo = false;
    if (c != '"') {
      while (!termo.empty() && termo.back() == '*') {
        termo.remove_suffix(1);
        prefixo = true;
      }
    } else if (i < texto.size() && texto[i] == '*') {
      prefixo = true;
      ++i;
    }
    // Skipped terms do not count towards kMaxTermos. A lone "*" is empty by now and ends here.
    if (termo.size() > kMaxTermo || !temPalavra(termo)) continue;
    std::string q = "\"";
    for (char t : termo) {
      if (t == '"') q += '"';
      q += t;
    }
    q += '"';
    if (prefixo) q += '*';
    termos.push_back(std::move(q));
  }
  std::string r;
  for (const auto& t : termos) {
    if (!r.empty()) r += " AND ";
    r += t;
  }
  return r;
}

std::optional<std::string> digest(std::string_view s) {
  if (s.size() != 64 || !std::all_of(s.begin(), s.end(), hexadecimal)) return std::nullopt;
  std::string r(s);
  for (char& c : r) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return r;
}

bool arquivoDoDigest(std::string_view arquivo, std::string_view sha) {
  // The length test is needed too: an empty sha would be a prefix of any name.
  if (arquivo.substr(0, sha.size()) != sha || sha.size() != 64) return false;
  const std::string_view ext = arquivo.substr(sha.size());
  if (ext.empty()) return true;
  // Ten characters with the dot. ".pdf" passes; ".tar.gz" does not, for its second dot.
  if (ext.size() > 10 || ext.front() != '.') return false;
  // The length 3 is given because the NUL would otherwise end the literal. A NUL in the name would
  // cut it short when it is opened through c_str().
  return ext.find_first_of(std::string_view("/.\0", 3), 1) == std::string_view::npos;
}

std::optional<std::string> tipoDeMidia(std::string_view mime) {
  // Parameters are cut off: "Image/PNG; q=1" gives "image/png".
  mime = mime.substr(0, mime.find(';'));
  while (!mime.empty() && mime.back() == ' ') mime.remove_suffix(1);
  const auto barra = mime.find('/');
  if (barra == std::string_view::npos || barra == 0 || barra + 1 == mime.size() ||
      mime.size() > 127) {
    return std::nullopt;
  }
  std::string r;
  for (std::size_t k = 0; k < mime.size(); ++k) {
    char c = mime[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Spaces, line breaks and a second slash fail here, so what is returned fits a header field as
    // it is.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$&^_.+-").find(c) != std::string_view::npos ||
                    (c == '/' && k == barra);
    if (!ok) return std::nullopt;
    r += c;
  }
  return r;
}

// Expects the lowercase form tipoDeMidia() returns. HTML and SVG are left out because they can
// carry script.
bool seguroParaMostrar(std::string_view tipo) {
  static constexpr std::string_view kSeguros[] = {"application/pdf", "image/gif",  "image/jpeg",
                                                  "image/png",       "image/webp", "text/plain"};
  return std::find(std::begin(kSeguros), std::end(kSeguros), tipo) != std::end(kSeguros);
}

std::string nomeParaBaixar(std::string_view nome, std::string_view reserva) {
  const auto barra = nome.find_last_of("/\\");
  if (barra != std::string_view::npos) nome.remove_prefix(barra + 1);
  std::string r;
  for (char c : nome) {
    const auto u = static_cast<unsigned char>(c);
    // These would break the quoted name in Content-Disposition. "C:\docs\a;b.pdf" comes out as
    // "ab.pdf".
    if (u < 0x20 || u == 0x7f || c == '"' || c == ';') continue;
    r += c;
  }
  if (r.size() > 150) {
    // r[corte] is the first byte to go. If a two-byte letter sits at 149 and 150, corte steps back
    // to 149 and the whole letter is dropped.
    std::size_t corte = 150;
    // Never cut inside a UTF-8 sequence.
    while (corte > 0 && (static_cast<unsigned char>(r[corte]) & 0xc0) == 0x80) --corte;
    r.resize(corte);
  }
  if (r.empty() || r == "." || r == "..") return std::string(reserva);
  return r;
}

}  // namespace zelto::visor
