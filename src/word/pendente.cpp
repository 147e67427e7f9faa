// The pending pair: the bytes of an edit the service has not accepted (pendente.bin) and its
// record (pendente.json), side by side in the session directory.

#include <utility>

#include <fmt/format.h>

#include "base/arquivo.h"
#include "base/formato.h"
#include "word/sessao.h"

namespace zelto::word {

using nlohmann::json;
using nlohmann::ordered_json;

std::string codificarPendente(const RegistroPendente& r) {
  ordered_json j = ordered_json::object();
  j["sessionId"] = r.sessionId;
  j["sha"] = r.sha;
  j["nome"] = r.nome;
  j["caminho"] = r.caminho;
  j["fileId"] = r.fileId;
  j["em"] = r.em;
  return jsonIndentado(j);
}

Resultado<RegistroPendente> decodificarPendente(std::string_view texto) {
  const json j = json::parse(texto, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return falha("registro pendente nao e um objeto JSON", Tipo::Invalido);
  }
  RegistroPendente r;
  const std::pair<const char*, std::string*> membros[] = {
      {"sessionId", &r.sessionId}, {"sha", &r.sha},       {"nome", &r.nome},
      {"caminho", &r.caminho},     {"fileId", &r.fileId}, {"em", &r.em}};
  for (const auto& [chave, destino] : membros) {
    const auto it = j.find(chave);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return falha(fmt::format("registro pendente: {} nao e texto", chave), Tipo::Invalido);
    }
    *destino = it->get<std::string>();
  }
  return r;
}

void EstadoWord::guardarPendente(const Sessao& s, const std::string& conteudo,
                                 const std::string& sha) {
  // Each file is replaced whole, the bytes first: a crash in between leaves the old record beside
  // the new bytes, which the retry pass recognises by the digest and never sends.
  if (!gravarAtomico(s.arquivoBytes(), conteudo)) return;
  const RegistroPendente r{.sessionId = s.ID,
                           .sha = sha,
                           .nome = s.Nome,
                           .caminho = s.Caminho.string(),
                           .fileId = s.FileID,
                           .em = rfc3339Local(relogio_.agoraCivil())};
  (void)gravarAtomico(s.arquivoPendente(), codificarPendente(r));
}

void EstadoWord::limparPendente(const Sessao& s) {
  std::error_code ec;
  std::filesystem::remove(s.arquivoPendente(), ec);
  std::filesystem::remove(s.arquivoBytes(), ec);
}

}  // namespace zelto::word
