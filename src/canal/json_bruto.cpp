#include "canal/json_bruto.h"

#include <simdjson.h>

namespace zelto::canal {

std::optional<std::string> membroBruto(std::string_view documento, std::string_view chave) {
  // One parser per thread: it keeps its buffers between calls.
  thread_local simdjson::ondemand::parser parser;
  const simdjson::padded_string copia(documento);
  simdjson::ondemand::document doc;
  if (parser.iterate(copia).get(doc) != simdjson::SUCCESS) return std::nullopt;
  simdjson::ondemand::object objeto;
  if (doc.get_object().get(objeto) != simdjson::SUCCESS) return std::nullopt;
  // Every member is walked and the last one of that name wins, as when the whole message is
  // decoded; names are compared unescaped for the same reason.
  std::optional<std::string> achado;
  for (auto campo : objeto) {
    simdjson::ondemand::field f;
    if (std::move(campo).get(f) != simdjson::SUCCESS) return std::nullopt;
    std::string_view nome;
    if (f.unescaped_key().get(nome) != simdjson::SUCCESS) return std::nullopt;
    if (nome != chave) continue;
    std::string_view texto;
    if (simdjson::to_json_string(f.value()).get(texto) != simdjson::SUCCESS) return std::nullopt;
    achado = std::string(texto);
  }
  return achado;
}

}  // namespace zelto::canal
