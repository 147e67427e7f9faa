#include "browser/anuncio.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/formato.h"

namespace zelto::browser {

namespace {

// Length of the white-space character that starts s (0 when none): ASCII blanks and the UTF-8
// forms of U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
std::size_t espacoNoInicio(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (b(0)) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return 1;
    default:
      break;
  }
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    if (b(0) == 0xE2 && b(1) == 0x80 &&
        (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF) && b(2) >= 0x80)
      return 3;                                                  // U+2000..200A, 2028, 2029, 202F
    if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  }
  return 0;
}

// Length of the white-space character that ends s (0 when none).
std::size_t espacoNoFim(std::string_view s) {
  for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    if (s.size() >= n && espacoNoInicio(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

// Member names match without regard to letter case, as the runtime's side has always accepted
// them; U+017F and U+212A fold to "s" and "k" like their ASCII letters.
bool mesmoNome(std::string_view chave, std::string_view nome) {
  std::size_t i = 0;
  for (char esperado : nome) {
    if (i >= chave.size()) return false;
    char c = chave[i];
    if (chave.substr(i, 2) == "\xC5\xBF") {
      c = 's';
      i += 2;
    } else if (chave.substr(i, 3) == "\xE2\x84\xAA") {
      c = 'k';
      i += 3;
    } else {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      ++i;
    }
    if (c != esperado) return false;
  }
  return i == chave.size();
}

enum class Campo { Nenhum, Ws, Pid, Versao };

const char* nomeDoCampo(Campo c) {
  switch (c) {
    case Campo::Ws:
      return "ws";
    case Campo::Pid:
      return "pid";
    case Campo::Versao:
      return "playwrightVersion";
    case Campo::Nenhum:
      break;
  }
  return "";
}

using Json = nlohmann::json;

// Walks the parser's events in document order, so that a repeated member behaves like the last
// one written, and checks each announced member's JSON type.
class Leitor final : public nlohmann::json_sax<Json> {
 public:
  Anuncio anuncio;
  std::optional<std::string> erroDeTipo;  // the first type error
  std::string erroDeSintaxe;

  bool null() override { return valor(nullptr); }
  bool boolean(bool) override { return valor("booleano"); }
  bool number_integer(number_integer_t v) override {
    if (profundidade_ == 1 && pendente_ == Campo::Pid) {
      anuncio.pid = v;
      pendente_ = Campo::Nenhum;
      return true;
    }
    return valor(fmt::format("numero {}", v).c_str());
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (profundidade_ == 1 && pendente_ == Campo::Pid &&
        v <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      anuncio.pid = static_cast<std::int64_t>(v);
      pendente_ = Campo::Nenhum;
      return true;
    }
    return valor(fmt::format("numero {}", v).c_str());
  }
  bool number_float(number_float_t, const string_t& texto) override {
    return valor(fmt::format("numero {}", texto).c_str());
  }
  bool string(string_t& s) override {
    if (profundidade_ == 1 && (pendente_ == Campo::Ws || pendente_ == Campo::Versao)) {
      (pendente_ == Campo::Ws ? anuncio.ws : anuncio.PlaywrightVersao) = s;
      pendente_ = Campo::Nenhum;
      return true;
    }
    return valor("texto");
  }
  bool binary(binary_t&) override { return valor("binario"); }
  bool start_object(std::size_t) override {
    valor("objeto");
    ++profundidade_;
    return true;
  }
  bool key(string_t& chave) override {
    if (profundidade_ != 1 || !topoEhObjeto_) return true;
    if (mesmoNome(chave, "ws")) {
      pendente_ = Campo::Ws;
    } else if (mesmoNome(chave, "pid")) {
      pendente_ = Campo::Pid;
    } else if (mesmoNome(chave, "playwrightversion")) {
      pendente_ = Campo::Versao;
    } else {
      pendente_ = Campo::Nenhum;
    }
    return true;
  }
  bool end_object() override {
    --profundidade_;
    return true;
  }
  bool start_array(std::size_t) override {
    valor("lista");
    ++profundidade_;
    return true;
  }
  bool end_array() override {
    --profundidade_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    std::string_view texto = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!texto.empty() && texto.front() == '[') {
      auto fim = texto.find("] ");
      if (fim != std::string_view::npos) texto.remove_prefix(fim + 2);
    }
    erroDeSintaxe = fmt::format("JSON invalido: {}", texto);
    return false;
  }

 private:
  // A value event (scalar or the start of a container) that did not fill a field. `tipo` is
  // nullptr for JSON null, which leaves a field as it was.
  bool valor(const char* tipo) {
    if (profundidade_ == 0) {
      if (tipo != nullptr && std::string_view(tipo) == "objeto") {
        topoEhObjeto_ = true;
      } else if (tipo != nullptr && !erroDeTipo) {
        erroDeTipo = fmt::format("o anuncio nao e um objeto JSON ({})", tipo);
      }
      return true;
    }
    if (profundidade_ == 1 && pendente_ != Campo::Nenhum) {
      if (tipo != nullptr && !erroDeTipo) {
        const char* esperado = pendente_ == Campo::Pid ? "inteiro" : "texto";
        erroDeTipo = fmt::format("membro \"{}\" de tipo errado: {} (esperado {})",
                                 nomeDoCampo(pendente_), tipo, esperado);
      }
      pendente_ = Campo::Nenhum;
    }
    return true;
  }

  int profundidade_ = 0;
  bool topoEhObjeto_ = false;
  Campo pendente_ = Campo::Nenhum;
};

}  // namespace

std::string_view apararEspacos(std::string_view s) {
  while (std::size_t n = espacoNoInicio(s)) s.remove_prefix(n);
  while (std::size_t n = espacoNoFim(s)) s.remove_suffix(n);
  return s;
}

Resultado<Anuncio> decodificarAnuncio(std::string_view linha) {
  Leitor leitor;
  bool ok = false;
  try {
    ok =
        Json::sax_parse(linha.begin(), linha.end(), &leitor, nlohmann::detail::input_format_t::json,
                        /*strict=*/true);
  } catch (const std::exception& e) {
    return falha(fmt::format("JSON invalido: {}", e.what()), Tipo::Invalido);
  }
  if (!ok) {
    if (leitor.erroDeSintaxe.empty()) leitor.erroDeSintaxe = "JSON invalido";
    return falha(leitor.erroDeSintaxe, Tipo::Invalido);
  }
  if (leitor.erroDeTipo) return falha(*leitor.erroDeTipo, Tipo::Invalido);
  return leitor.anuncio;
}

Resultado<Anuncio> lerAnuncio(std::string_view linha) {
  const std::string_view aparada = apararEspacos(linha);
  auto a = decodificarAnuncio(aparada);
  if (!a) {
    return falha(fmt::format("anuncio do runtime ilegivel ({})", aspas(aparada)), a.error());
  }
  return a;
}

}  // namespace zelto::browser
