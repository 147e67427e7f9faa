// Request heads, query strings and cookies. Only GET and HEAD without a body reach the pages, so
// the reader refuses everything a body or a second reading of the head could hide behind.

#include <algorithm>

#include "visor/visor.h"

namespace zelto::visor {

namespace {

// Setting bit 0x20 folds an ASCII capital onto its small letter ('A' 0x41 becomes 0x61), so one
// range test covers both cases. The argument is unsigned so that bytes from 0x80 up stay above 'z'
// and fail every test instead of turning negative.
bool caractereDeToken(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return caractereDeToken(static_cast<unsigned char>(c));
  });
}

std::string minusculas(std::string_view s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return r;
}

// The result is a view into the same buffer as `s`, so it lives no longer than that buffer. Only
// space and tab are cut.
std::string_view aparar(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// -1 marks a character that is no hex digit; decodificar tests the sign of both digits before
// combining them.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Does a comma-separated field value hold `opcao` (lower case)?
bool temOpcao(std::string_view valor, std::string_view opcao) {
  // Each item is trimmed and lowered before the comparison: "keep-alive, Close" first gives
  // "keep-alive", then "close". Only whole items match, so "closed" does not count as "close".
  while (!valor.empty()) {
    const auto virgula = valor.find(',');
    if (minusculas(aparar(valor.substr(0, virgula))) == opcao) return true;
    if (virgula == std::string_view::npos) break;
    valor.remove_prefix(virgula + 1);
  }
  return false;
}

}  // namespace

// Reads one request head from the start of `dados`, which may hold only part of it or bytes beyond
// it. `usados` is set only once the head is complete and within the limit, and then also when the
// request is refused.
ResultadoLeitura lerPedido(std::string_view dados) {
  ResultadoLeitura r;
  const auto fim = dados.find("\r\n\r\n");
  if (fim == std::string_view::npos) {
    // No blank line within kMaxCabecalho bytes means the head can no longer fit, so waiting for
    // more input is pointless. Below that size the answer is Incompleta.
    r.estado = dados.size() >= kMaxCabecalho ? Leitura::Grande : Leitura::Incompleta;
    return r;
  }
  // The blank line may have been found beyond the limit when `dados` is longer than it. A head of
  // exactly kMaxCabecalho bytes, terminator included, is accepted.
  if (fim + 4 > kMaxCabecalho) {
    r.estado = Leitura::Grande;
    return r;
  }
  r.usados = fim + 4;
  // From here on every plain `return r` refuses the request. Keep this assignment ahead of the
  // parsing, because the later checks do not set a state of their own unless a body is announced.
  r.estado = Leitura::Invalida;
  std::string_view cabeca = dados.substr(0, fim + 2);  // every line keeps its CRLF

  // Takes the next line off `cabeca` without its CRLF. The cut at fim + 2 left the last line its
  // own CRLF, so the search succeeds as long as `cabeca` is not empty; calling this on an empty
  // one would compute an offset from npos.
  auto linha = [&]() -> std::optional<std::string_view> {
    const auto crlf = cabeca.find("\r\n");
    std::string_view l = cabeca.substr(0, crlf);
    cabeca.remove_prefix(crlf + 2);
    // A bare CR or LF, NUL or another control byte inside a line is never ordinary input.
    for (char c : l) {
      // Through a signed char, UTF-8 bytes from 0x80 up would be negative and be refused as
      // control characters.
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7f) return std::nullopt;
    }
    return l;
  };

  auto primeira = linha();
  if (!primeira) return r;
  // The first and last spaces delimit method, target and version. One space alone gives e1 == e2
  // and is refused; a third one, as in "GET /a b HTTP/1.1", ends up inside the target and is
  // refused below.
  const auto e1 = primeira->find(' ');
  const auto e2 = primeira->rfind(' ');
  if (e1 == std::string_view::npos || e1 == e2) return r;
  const std::string_view metodo = primeira->substr(0, e1);
  const std::string_view alvo = primeira->substr(e1 + 1, e2 - e1 - 1);
  const std::string_view versao = primeira->substr(e2 + 1);
  if (!token(metodo) || (versao != "HTTP/1.1" && versao != "HTTP/1.0")) return r;
  if (alvo.empty() || alvo.front() != '/' || alvo.find(' ') != std::string_view::npos) return r;
  r.pedido.metodo = std::string(metodo);
  // Path and query stay percent-encoded here. Splitting before decoding keeps an encoded "%3F" in
  // the path from being taken for the separator.
  const auto interrogacao = alvo.find('?');
  r.pedido.caminho = std::string(alvo.substr(0, interrogacao));
  if (interrogacao != std::string_view::npos) {
    r.pedido.consulta = std::string(alvo.substr(interrogacao + 1));
  }

  while (!cabeca.empty()) {
    // Tested before the next line is read, so exactly kMaxCampos fields pass and one more refuses
    // the head.
    if (r.pedido.campos.size() >= kMaxCampos) return r;
    auto l = linha();
    // A line starting with a space or tab would continue the previous field's value, and such
    // folding is refused. The token test below also refuses "Host : x", since a space is not a
    // token character.
    if (!l || l->empty() || l->front() == ' ' || l->front() == '\t') return r;
    const auto dois = l->find(':');
    if (dois == std::string_view::npos || !token(l->substr(0, dois))) return r;
    // Names are stored in lower case so that campo and the checks below can compare them exactly;
    // values keep their case.
    r.pedido.campos.emplace_back(minusculas(l->substr(0, dois)),
                                 std::string(aparar(l->substr(dois + 1))));
  }

  // Exactly one Host field is required, for HTTP/1.0 as well; none or two leave the request
  // Invalida.
  const auto hosts = std::count_if(r.pedido.campos.begin(), r.pedido.campos.end(),
                                   [](const auto& c) { return c.first == "host"; });
  if (hosts != 1) return r;
  for (const auto& [nome, valor] : r.pedido.campos) {
    // The length is compared as text, so "0" is the one value let through and even "00" counts as
    // a body.
    if (nome == "transfer-encoding" || (nome == "content-length" && valor != "0")) {
      r.estado = Leitura::ComCorpo;
      return r;
    }
  }
  const auto conexao = campo(r.pedido, "connection");
  // An HTTP/1.0 connection is not kept open whatever its fields say; an HTTP/1.1 one is, unless
  // "close" is listed.
  r.pedido.manterAberta = versao == "HTTP/1.1" && !(conexao && temOpcao(*conexao, "close"));
  r.estado = Leitura::Pronta;
  return r;
}

// Returns the first field of that name, and `nome` must be in lower case. The view points into
// `p`, so it must not outlive the request.
std::optional<std::string_view> campo(const Pedido& p, std::string_view nome) {
  for (const auto& [n, v] : p.campos) {
    if (n == nome) return std::string_view(v);
  }
  return std::nullopt;
}

// Gives nullopt for a cut or malformed escape and for a NUL, whether raw or written "%00", because
// the test for it comes after decoding. With `maisEspaco` a literal '+' becomes a space, while
// "%2B" still yields '+'.
std::optional<std::string> decodificar(std::string_view s, bool maisEspaco) {
  std::string r;
  r.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist: "%4" has size 2 and fails at i = 0, while "%41" passes and gives 4
      // * 16 + 1 = 65, 'A'.
      if (i + 2 >= s.size()) return std::nullopt;
      const int a = hex(s[i + 1]);
      const int b = hex(s[i + 2]);
      if (a < 0 || b < 0) return std::nullopt;
      c = static_cast<char>(a * 16 + b);
      i += 2;
    } else if (c == '+' && maisEspaco) {
      c = ' ';
    }
    if (c == '\0') return std::nullopt;
    r += c;
  }
  return r;
}

// Works byte by byte: a UTF-8 "é" becomes "%C3%A9". Space becomes "%20" and '+' becomes "%2B", so
// parametros recovers the original text.
std::string codificar(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string r;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= '0' && u <= '9') || ((u | 0x20) >= 'a' && (u | 0x20) <= 'z') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      r += c;
    } else {
      r += '%';
      r += kHex[u >> 4];
      r += kHex[u & 15];
    }
  }
  return r;
}

// Pairs keep their order and repeated names are kept. A pair that does not decode or has an empty
// name is dropped without affecting the others.
std::vector<std::pair<std::string, std::string>> parametros(std::string_view consulta) {
  std::vector<std::pair<std::string, std::string>> r;
  while (!consulta.empty()) {
    const auto e = consulta.find('&');
    const std::string_view par = consulta.substr(0, e);
    // Splits at the first '=', so "q=a=b" gives the value "a=b"; without '=' the whole part is the
    // name and the value is empty.
    const auto igual = par.find('=');
    auto nome = decodificar(par.substr(0, igual), true);
    auto valor = decodificar(
        igual == std::string_view::npos ? std::string_view() : par.substr(igual + 1), true);
    if (nome && valor && !nome->empty()) r.emplace_back(std::move(*nome), std::move(*valor));
    if (e == std::string_view::npos) break;
    consulta.remove_prefix(e + 1);
  }
  return r;
}

// The first pair of that name wins. A missing parameter and an empty one look the same to the
// caller.
std::string parametro(const std::vector<std::pair<std::string, std::string>>& ps,
                      std::string_view nome) {
  for (const auto& [n, v] : ps) {
    if (n == nome) return v;
  }
  return {};
}

// Names are compared with their case and the value is returned as sent, neither unquoted nor
// decoded. The first match wins, and the view points into `campoCookie`.
std::optional<std::string_view> cookie(std::string_view campoCookie, std::string_view nome) {
  while (!campoCookie.empty()) {
    const auto pv = campoCookie.find(';');
    const std::string_view par = aparar(campoCookie.substr(0, pv));
    const auto igual = par.find('=');
    if (igual != std::string_view::npos && aparar(par.substr(0, igual)) == nome) {
      return aparar(par.substr(igual + 1));
    }
    if (pv == std::string_view::npos) break;
    campoCookie.remove_prefix(pv + 1);
  }
  return std::nullopt;
}

// Gathers the differences of all bytes before deciding, so the time taken does not show where the
// first mismatch is. Returning early inside the loop would lose that.
bool iguaisSemPressa(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    d |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return d == 0;
}

}  // namespace zelto::visor
