#include "canal/quadro_grande.h"

#include <cstring>
#include <utility>
#include <vector>

#include "canal/despacho.h"

#include "base/formato.h"
#include "rede/websocket.h"

namespace zelto::canal {

using nlohmann::json;

namespace {

// How many levels of objects are searched for the largest text ("dados" then "conteudoBase64" is
// two).
constexpr int kNiveisDeBusca = 4;

bool branco(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The largest text found: its token (quotes included) and the member names that lead to it.
struct Achado {
  std::size_t inicio = 0;
  std::size_t fim = 0;
  std::vector<std::string> caminho;
  std::size_t tamanho() const { return fim - inicio; }
};

// Walks JSON text token by token without decoding it. Every step returns false when the text is
// cut off or is not what it should be there; the ordinary decoder judges such text.
class Varredor {
 public:
  explicit Varredor(std::string_view t) : t_(t) {}

  std::size_t pos() const { return i_; }
  bool fim() const { return i_ >= t_.size(); }
  char atual() const { return t_[i_]; }
  void pularBrancos() {
    while (i_ < t_.size() && branco(t_[i_])) ++i_;
  }
  bool consumir(char c) {
    pularBrancos();
    if (fim() || t_[i_] != c) return false;
    ++i_;
    return true;
  }

  // A text token starting at the current quote. A quote ends it unless an odd run of backslashes
  // comes before it; memchr keeps a document-sized text quick to cross.
  bool texto() {
    const std::size_t abre = i_++;
    for (;;) {
      const void* q = std::memchr(t_.data() + i_, '"', t_.size() - i_);
      if (q == nullptr) return false;
      const std::size_t j = static_cast<std::size_t>(static_cast<const char*>(q) - t_.data());
      std::size_t barras = 0;
      while (j - barras > abre + 1 && t_[j - barras - 1] == '\\') ++barras;
      i_ = j + 1;
      if (barras % 2 == 0) return true;
    }
  }

  // Any one value: a text, a whole array or object, or a scalar up to its delimiter.
  bool valor() {
    pularBrancos();
    if (fim()) return false;
    const char c = t_[i_];
    if (c == '"') return texto();
    if (c == '{' || c == '[') {
      int nivel = 0;
      while (!fim()) {
        const char d = t_[i_];
        if (d == '"') {
          if (!texto()) return false;
          continue;
        }
        if (d == '{' || d == '[') ++nivel;
        if ((d == '}' || d == ']') && --nivel == 0) {
          ++i_;
          return true;
        }
        ++i_;
      }
      return false;
    }
    while (!fim() && !branco(t_[i_]) && t_[i_] != ',' && t_[i_] != '}' && t_[i_] != ']') ++i_;
    return !fim();  // a scalar at the very end may go on past what is here
  }

  // A member name, unescaped.
  std::optional<std::string> nome() {
    pularBrancos();
    if (fim() || t_[i_] != '"') return std::nullopt;
    const std::size_t inicio = i_;
    if (!texto()) return std::nullopt;
    const json n = json::parse(t_.substr(inicio, i_ - inicio), nullptr, false);
    if (!n.is_string()) return std::nullopt;
    return n.get<std::string>();
  }

  // After a member: true with `acabou` set at the object's "}", true at a ",", false otherwise.
  bool depoisDoMembro(bool& acabou) {
    pularBrancos();
    if (fim()) return false;
    acabou = t_[i_] == '}';
    if (t_[i_] != ',' && !acabou) return false;
    ++i_;
    return true;
  }

  // The object whose "{" is next: its largest text of at least `minimo` bytes, in its members or
  // in member objects down to kNiveisDeBusca levels. A later member of the same name replaces an
  // earlier one when the object is decoded, so it drops what was found under that name.
  bool maiorTexto(int nivel, std::size_t minimo, std::optional<Achado>& melhor) {
    if (!consumir('{')) return false;
    pularBrancos();
    if (!fim() && t_[i_] == '}') {
      ++i_;
      return true;
    }
    std::optional<Achado> local;
    for (bool acabou = false; !acabou;) {
      auto n = nome();
      if (!n || !consumir(':')) return false;
      if (local && local->caminho.front() == *n) local.reset();
      pularBrancos();
      if (fim()) return false;
      std::optional<Achado> deste;
      if (t_[i_] == '"') {
        const std::size_t inicio = i_;
        if (!texto()) return false;
        if (i_ - inicio >= minimo + 2) deste = Achado{inicio, i_, {}};
      } else if (t_[i_] == '{' && nivel < kNiveisDeBusca) {
        if (!maiorTexto(nivel + 1, minimo, deste)) return false;
      } else if (!valor()) {
        return false;
      }
      if (deste && (!local || deste->tamanho() > local->tamanho())) {
        deste->caminho.insert(deste->caminho.begin(), std::move(*n));
        local = std::move(deste);
      }
      if (!depoisDoMembro(acabou)) return false;
    }
    melhor = std::move(local);
    return true;
  }

 private:
  std::string_view t_;
  std::size_t i_ = 0;
};

// The content of the text token at [inicio, fim) of s made into s itself, unescaped. Only
// printable ASCII and the short escapes are taken (what Base64 text may come as); for anything
// else s is left untouched and false returned, and the ordinary decoder handles the frame.
bool textoNoLugar(std::string& s, std::size_t inicio, std::size_t fim) {
  auto hex = [&](std::size_t p) {
    int v = 0;
    for (std::size_t k = p; k < p + 4; ++k) {
      const char c = s[k];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  const std::size_t a = inicio + 1;
  const std::size_t b = fim - 1;  // the closing quote
  bool escapes = false;
  for (std::size_t i = a; i < b; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x80) return false;
    if (c != '\\') continue;
    escapes = true;
    const char e = s[++i];  // never the closing quote: the token ends at an unescaped one
    if (e == 'u') {
      if (i + 4 >= b || hex(i + 1) < 0 || hex(i + 1) >= 0x80) return false;
      i += 4;
    } else if (std::strchr("\"\\/bfnrt", e) == nullptr) {
      return false;
    }
  }
  if (!escapes) {
    s.resize(b);
    s.erase(0, a);
    return true;
  }
  std::size_t w = 0;
  for (std::size_t i = a; i < b; ++i) {
    char c = s[i];
    if (c == '\\') {
      const char e = s[++i];
      switch (e) {
        case 'b':
          c = '\b';
          break;
        case 'f':
          c = '\f';
          break;
        case 'n':
          c = '\n';
          break;
        case 'r':
          c = '\r';
          break;
        case 't':
          c = '\t';
          break;
        case 'u':
          c = static_cast<char>(hex(i + 1));
          i += 4;
          break;
        default:
          c = e;
      }
    }
    s[w++] = c;
  }
  s.resize(w);
  return true;
}

}  // namespace

CabecaMensagem lerCabeca(std::string_view inicio) {
  CabecaMensagem c;
  Varredor v(inicio);
  if (!v.consumir('{')) return c;
  v.pularBrancos();
  for (bool acabou = v.fim() || v.atual() == '}'; !acabou;) {
    auto n = v.nome();
    if (!n || !v.consumir(':')) return c;
    v.pularBrancos();
    const std::size_t de = v.pos();
    if (!v.valor()) return c;
    const std::string_view bruto = inicio.substr(de, v.pos() - de);
    // Decoded as the whole frame would be: the last member of a name wins.
    if (*n == "type") {
      const json t = json::parse(bruto, nullptr, false);
      c.tipo = t.is_string() ? std::optional(t.get<std::string>()) : std::nullopt;
    } else if (*n == "opId") {
      const bool escalar = bruto.front() != '{' && bruto.front() != '[';
      const json o = escalar ? json::parse(bruto, nullptr, false) : json(json::value_t::discarded);
      c.opId = o.is_discarded() ? std::nullopt : std::optional(textoDe(o));
    }
    if (!v.depoisDoMembro(acabou)) return c;
  }
  return c;
}

Resultado<json> decodificarQuadro(std::string& quadro, std::size_t minimo) {
  if (quadro.size() < minimo) return decodificarMensagem(quadro);
  const CabecaMensagem cab = lerCabeca(std::string_view(quadro).substr(0, rede::kInicioMensagem));
  if (cab.tipo != "word.req" && cab.tipo != "wa.req") return decodificarMensagem(quadro);
  std::optional<Achado> achado;
  if (Varredor v(quadro); !v.maiorTexto(1, minimo, achado) || !achado) {
    return decodificarMensagem(quadro);
  }
  // The frame without that text decodes to everything else; its errors, if any, are reported
  // from the frame as sent.
  std::string resto;
  resto.reserve(quadro.size() - achado->tamanho() + 2);
  resto.append(quadro, 0, achado->inicio).append("\"\"").append(quadro, achado->fim);
  auto m = decodificarMensagem(resto);
  if (!m) return decodificarMensagem(quadro);
  json* lugar = &*m;
  for (const auto& nome : achado->caminho) {
    if (!lugar->is_object()) return decodificarMensagem(quadro);
    const auto it = lugar->find(nome);
    if (it == lugar->end()) return decodificarMensagem(quadro);
    lugar = &*it;
  }
  if (!lugar->is_string() || !lugar->get_ref<const std::string&>().empty() ||
      !textoNoLugar(quadro, achado->inicio, achado->fim)) {
    return decodificarMensagem(quadro);
  }
  *lugar = std::move(quadro);
  quadro = std::string();
  return m;
}

}  // namespace zelto::canal
