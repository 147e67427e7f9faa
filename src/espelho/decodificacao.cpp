// The backend's mirror answers, read with simdjson's on-demand parser so that a record's JSON is
// kept byte for byte and a page of 500 records costs one pass over its text.

#include <algorithm>
#include <utility>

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
std::unexpected<Erro> ilegivel(std::string texto) {
  return falha(std::move(texto), Tipo::Invalido);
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

Resultado<std::unordered_set<std::string>> decodificarChaves(std::string& corpo) {
  od::document doc;
  if (auto e = parserDaThread().iterate(acolchoar(corpo)).get(doc)) return ilegivel(e);
  od::object dados;
  bool vazio = false;
  if (auto e = dadosDe(doc, dados, vazio)) return ilegivel(e);
  if (vazio) return ilegivel("chaves ausentes na resposta");
  std::unordered_set<std::string> chaves;
  bool achou = false;
  for (auto campo : dados) {
    od::field f;
    if (auto e = std::move(campo).get(f)) return ilegivel(e);
    std::string_view k;
    if (auto e = f.unescaped_key().get(k)) return ilegivel(e);
    if (k != "chaves") continue;
    od::value x = f.value();
    if (ehNulo(x)) continue;
    od::array a;
    if (auto e = x.get_array().get(a)) return ilegivel(e);
    achou = true;
    chaves.clear();
    for (auto item : a) {
      od::value v;
      if (auto e = std::move(item).get(v)) return ilegivel(e);
      std::string s;
      if (auto e = lerTexto(v, s)) return ilegivel(e);
      chaves.insert(std::move(s));
    }
  }
  if (!achou) return ilegivel("chaves ausentes na resposta");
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
