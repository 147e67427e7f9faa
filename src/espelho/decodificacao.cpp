// The backend's mirror answers, read with simdjson's on-demand parser so that a record's JSON is
// kept byte for byte and a page of 500 records costs one pass over its text.

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "espelho/interno.h"

namespace zelto::espelho {

namespace od = simdjson::ondemand;

namespace {

// The parser's input must be followed by SIMDJSON_PADDING readable bytes.
simdjson::padded_string_view acolchoar(std::string& s) {
  s.reserve(s.size() + simdjson::SIMDJSON_PADDING);
  return simdjson::padded_string_view(s.data(), s.size(), s.capacity());
}

std::unexpected<Erro> ilegivel(simdjson::error_code e) {
  return falha(simdjson::error_message(e), Tipo::Invalido);
}

// A text member: null reads as empty, another type is an error.
simdjson::error_code lerTexto(od::value v, std::string& saida) {
  od::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t == od::json_type::null) {
    saida.clear();
    return simdjson::SUCCESS;
  }
  std::string_view s;
  if (auto e = v.get_string().get(s)) return e;
  saida.assign(s);
  return simdjson::SUCCESS;
}

bool ehNulo(od::value v) {
  od::json_type t;
  return !v.type().get(t) && t == od::json_type::null;
}

// The "data" object of the envelope, or `vazio` set when "result" or "data" is missing or null.
simdjson::error_code dadosDe(od::document& doc, od::object& dados, bool& vazio) {
  vazio = false;
  od::object raiz;
  if (auto e = doc.get_object().get(raiz)) return e;
  od::value result;
  auto e = raiz.find_field_unordered("result").get(result);
  if (e == simdjson::NO_SUCH_FIELD || (!e && ehNulo(result))) {
    vazio = true;
    return simdjson::SUCCESS;
  }
  if (e) return e;
  od::object r;
  if (auto e2 = result.get_object().get(r)) return e2;
  od::value data;
  e = r.find_field_unordered("data").get(data);
  if (e == simdjson::NO_SUCH_FIELD || (!e && ehNulo(data))) {
    vazio = true;
    return simdjson::SUCCESS;
  }
  if (e) return e;
  return data.get_object().get(dados);
}

simdjson::error_code lerListaDeTextos(od::value v, std::vector<std::string>& saida) {
  if (ehNulo(v)) return simdjson::SUCCESS;
  od::array a;
  if (auto e = v.get_array().get(a)) return e;
  for (auto item : a) {
    od::value x;
    if (auto e = std::move(item).get(x)) return e;
    std::string s;
    if (auto e = lerTexto(x, s)) return e;
    saida.push_back(std::move(s));
  }
  return simdjson::SUCCESS;
}

simdjson::error_code lerConsulta(od::value v, ConsultaManifesto& c) {
  od::object o;
  if (auto e = v.get_object().get(o)) return e;
  for (auto campo : o) {
    od::field f;
    if (auto e = std::move(campo).get(f)) return e;
    std::string_view k;
    if (auto e = f.unescaped_key().get(k)) return e;
    od::value x = f.value();
    simdjson::error_code e = simdjson::SUCCESS;
    if (k == "nome") {
      e = lerTexto(x, c.nome);
    } else if (k == "versao") {
      if (!ehNulo(x)) e = x.get_int64().get(c.versao);
    } else if (k == "chave") {
      e = lerTexto(x, c.chave);
    } else if (k == "modo") {
      e = lerTexto(x, c.modo);
    } else if (k == "watermark") {
      if (ehNulo(x)) {
        c.watermark.reset();
      } else {
        std::string w;
        e = lerTexto(x, w);
        c.watermark = std::move(w);
      }
    } else if (k == "colunas") {
      c.colunas.clear();
      e = lerListaDeTextos(x, c.colunas);
    }
    if (e) return e;
  }
  return simdjson::SUCCESS;
}

simdjson::error_code lerLinha(od::value v, LinhaManifesto& l) {
  od::object o;
  if (auto e = v.get_object().get(o)) return e;
  l.linha = "null";  // a record without "linha" is stored as JSON null, never as nothing
  for (auto campo : o) {
    od::field f;
    if (auto e = std::move(campo).get(f)) return e;
    std::string_view k;
    if (auto e = f.unescaped_key().get(k)) return e;
    od::value x = f.value();
    simdjson::error_code e = simdjson::SUCCESS;
    if (k == "chave") {
      e = lerTexto(x, l.chave);
    } else if (k == "hash") {
      e = lerTexto(x, l.hash);
    } else if (k == "linha") {
      std::string_view bruto;
      e = simdjson::to_json_string(x).get(bruto);
      if (!e) l.linha.assign(bruto);
    }
    if (e) return e;
  }
  return simdjson::SUCCESS;
}

od::parser& parserDaThread() {
  thread_local od::parser p;
  return p;
}

}  // namespace

Resultado<Manifesto> decodificarManifesto(std::string& corpo) {
  od::document doc;
  if (auto e = parserDaThread().iterate(acolchoar(corpo)).get(doc)) return ilegivel(e);
  od::object dados;
  bool vazio = false;
  if (auto e = dadosDe(doc, dados, vazio)) return ilegivel(e);
  Manifesto m;
  if (vazio) return m;
  for (auto campo : dados) {
    od::field f;
    if (auto e = std::move(campo).get(f)) return ilegivel(e);
    std::string_view k;
    if (auto e = f.unescaped_key().get(k)) return ilegivel(e);
    od::value x = f.value();
    if (k == "manifestoVersao") {
      if (auto e = lerTexto(x, m.manifestoVersao)) return ilegivel(e);
    } else if (k == "consultas") {
      m.consultas.clear();
      if (ehNulo(x)) continue;
      od::array a;
      if (auto e = x.get_array().get(a)) return ilegivel(e);
      for (auto item : a) {
        od::value v;
        if (auto e = std::move(item).get(v)) return ilegivel(e);
        ConsultaManifesto c;
        if (auto e = lerConsulta(v, c)) return ilegivel(e);
        m.consultas.push_back(std::move(c));
      }
    }
  }
  return m;
}

Resultado<Pagina> decodificarPagina(std::string& corpo) {
  od::document doc;
  if (auto e = parserDaThread().iterate(acolchoar(corpo)).get(doc)) return ilegivel(e);
  od::object dados;
  bool vazio = false;
  if (auto e = dadosDe(doc, dados, vazio)) return ilegivel(e);
  Pagina p;
  if (vazio) return p;
  for (auto campo : dados) {
    od::field f;
    if (auto e = std::move(campo).get(f)) return ilegivel(e);
    std::string_view k;
    if (auto e = f.unescaped_key().get(k)) return ilegivel(e);
    od::value x = f.value();
    if (k == "linhas") {
      p.linhas.clear();
      if (ehNulo(x)) continue;
      od::array a;
      if (auto e = x.get_array().get(a)) return ilegivel(e);
      for (auto item : a) {
        od::value v;
        if (auto e = std::move(item).get(v)) return ilegivel(e);
        LinhaManifesto l;
        if (auto e = lerLinha(v, l)) return ilegivel(e);
        p.linhas.push_back(std::move(l));
      }
    } else if (k == "proximoCursor") {
      if (ehNulo(x)) {
        p.proximoCursor.reset();
      } else {
        std::string c;
        if (auto e = lerTexto(x, c)) return ilegivel(e);
        p.proximoCursor = std::move(c);
      }
    } else if (k == "relogio") {
      if (auto e = lerTexto(x, p.relogio)) return ilegivel(e);
    }
  }
  return p;
}

namespace {

// Reads a keys answer event by event: only the strings of result.data.chaves are kept, handed
// on one at a time, and the nesting of everything else is tracked with one entry per level.
class LeitorDeChaves : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit LeitorDeChaves(const std::function<Resultado<>(std::string_view)>& cadaChave)
      : cadaChave_(cadaChave) {}

  bool null() override {
    switch (lugar()) {
      case Lugar::Result:
      case Lugar::Data:
        ++vistos_[static_cast<int>(lugar())];
        return true;
      case Lugar::Chaves:
        ++vistos_[static_cast<int>(Lugar::Chaves)];
        return true;
      case Lugar::Chave:
        return chave("");
      case Lugar::Raiz:
        return recusar("a resposta nao e um objeto");
      case Lugar::Outro:
        return true;
    }
    return true;
  }
  bool boolean(bool) override { return escalar(); }
  bool number_integer(number_integer_t) override { return escalar(); }
  bool number_unsigned(number_unsigned_t) override { return escalar(); }
  bool number_float(number_float_t, const string_t&) override { return escalar(); }
  bool binary(binary_t&) override { return escalar(); }
  bool string(string_t& s) override {
    if (lugar() == Lugar::Chave) return chave(s);
    return escalar();
  }
  bool start_object(std::size_t) override {
    const Lugar l = lugar();
    if (l == Lugar::Raiz || ((l == Lugar::Result || l == Lugar::Data) && primeiro(l))) {
      pilha_.push_back(l == Lugar::Raiz     ? Nivel::Raiz
                       : l == Lugar::Result ? Nivel::Result
                                            : Nivel::Data);
    } else if (l == Lugar::Chaves || l == Lugar::Chave) {
      return recusar("chaves ilegiveis na resposta");
    } else {
      pilha_.push_back(Nivel::Outro);
    }
    membro_.clear();
    return true;
  }
  bool key(string_t& k) override {
    membro_ = k;
    return true;
  }
  bool end_object() override {
    pilha_.pop_back();
    membro_.clear();
    return true;
  }
  bool start_array(std::size_t) override {
    const Lugar l = lugar();
    if (l == Lugar::Chaves) {
      if (achou_) return recusar("chaves repetidas na resposta");
      achou_ = true;
      pilha_.push_back(Nivel::Chaves);
    } else if (l == Lugar::Chave) {
      return recusar("chaves ilegiveis na resposta");
    } else if (l == Lugar::Raiz || ((l == Lugar::Result || l == Lugar::Data) && primeiro(l))) {
      return recusar("a resposta nao e um objeto");
    } else {
      pilha_.push_back(Nivel::Outro);
    }
    return true;
  }
  bool end_array() override {
    pilha_.pop_back();
    membro_.clear();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (!erro_) erro_ = Erro(e.what(), Tipo::Invalido);
    return false;
  }

  Resultado<> fim() {
    if (erro_) return falha(*erro_);
    if (!achou_) return falha("chaves ausentes na resposta", Tipo::Invalido);
    return {};
  }

 private:
  enum class Nivel { Raiz, Result, Data, Chaves, Outro };
  // Where the next value goes.
  enum class Lugar { Raiz, Result, Data, Chaves, Chave, Outro };

  Lugar lugar() const {
    if (pilha_.empty()) return Lugar::Raiz;
    switch (pilha_.back()) {
      case Nivel::Raiz:
        return membro_ == "result" ? Lugar::Result : Lugar::Outro;
      case Nivel::Result:
        return membro_ == "data" ? Lugar::Data : Lugar::Outro;
      case Nivel::Data:
        return membro_ == "chaves" ? Lugar::Chaves : Lugar::Outro;
      case Nivel::Chaves:
        return Lugar::Chave;
      case Nivel::Outro:
        return Lugar::Outro;
    }
    return Lugar::Outro;
  }
  // Only the first "result" and "data" count, as a lookup of the member finds the first.
  bool primeiro(Lugar l) { return vistos_[static_cast<int>(l)]++ == 0; }
  bool escalar() {
    switch (lugar()) {
      case Lugar::Raiz:
      case Lugar::Result:
      case Lugar::Data:
        if (lugar() != Lugar::Raiz && !primeiro(lugar())) return true;
        return recusar("a resposta nao e um objeto");
      case Lugar::Chaves:
      case Lugar::Chave:
        return recusar("chaves ilegiveis na resposta");
      case Lugar::Outro:
        return true;
    }
    return true;
  }
  bool chave(std::string_view k) {
    auto r = cadaChave_(k);
    if (!r) {
      erro_ = r.error();
      return false;
    }
    return true;
  }
  bool recusar(std::string texto) {
    if (!erro_) erro_ = Erro(std::move(texto), Tipo::Invalido);
    return false;
  }

  const std::function<Resultado<>(std::string_view)>& cadaChave_;
  std::vector<Nivel> pilha_;
  std::string membro_;
  int vistos_[6] = {};
  bool achou_ = false;
  std::optional<Erro> erro_;
};

}  // namespace

Resultado<> decodificarChaves(std::string_view corpo,
                              const std::function<Resultado<>(std::string_view)>& cadaChave) {
  LeitorDeChaves leitor(cadaChave);
  const bool ok =
      nlohmann::json::sax_parse(corpo, &leitor, nlohmann::json::input_format_t::json, true, false);
  auto r = leitor.fim();
  if (!r) return r;
  if (!ok) return falha("chaves ilegiveis na resposta", Tipo::Invalido);
  return {};
}

Resultado<std::unordered_set<std::string>> decodificarChaves(std::string& corpo) {
  std::unordered_set<std::string> chaves;
  auto r = decodificarChaves(std::string_view(corpo), [&](std::string_view k) -> Resultado<> {
    chaves.emplace(k);
    return {};
  });
  if (!r) return falha(r.error());
  return chaves;
}

std::string textoDeBusca(std::string_view dados) {
  thread_local std::string buf;
  thread_local std::vector<std::pair<std::string, std::optional<std::string>>> membros;
  buf.reserve(dados.size() + simdjson::SIMDJSON_PADDING);
  buf.assign(dados);
  membros.clear();
  od::document doc;
  if (parserDaThread().iterate(acolchoar(buf)).get(doc)) return {};
  od::object o;
  if (doc.get_object().get(o)) return {};
  for (auto campo : o) {
    od::field f;
    if (std::move(campo).get(f)) return {};
    std::string_view k;
    if (f.unescaped_key().get(k)) return {};
    od::value x = f.value();
    od::json_type t;
    if (x.type().get(t)) return {};
    std::optional<std::string> valor;
    if (t == od::json_type::string) {
      std::string_view s;
      if (x.get_string().get(s)) return {};
      if (s.size() > 2) valor.emplace(s);
    }
    membros.emplace_back(std::string(k), std::move(valor));
  }
  // A repeated member name keeps its last value, as decoding into a map does.
  std::stable_sort(membros.begin(), membros.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string saida;
  for (std::size_t i = 0; i < membros.size(); ++i) {
    if (i + 1 < membros.size() && membros[i + 1].first == membros[i].first) continue;
    if (membros[i].second) {
      saida += *membros[i].second;
      saida += ' ';
    }
  }
  return saida;
}

}  // namespace zelto::espelho
