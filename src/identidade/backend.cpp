/*
 * Sends single HTTP requests to the backend in the device's name and takes its JSON answers apart.
 * pedirAoBackend fails only when the exchange itself fails, so callers look at the status before
 * using the body. The body then goes to dadosDoEnvelope, which unwraps two levels, and membroTexto
 * picks strings out of what remains; decodificarDesafio chains the two for a challenge. Absent
 * values come out of those two as empty, so a caller that needs one must test for it.
 */
#include "identidade/backend.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/formato.h"
#include "base/versao.h"
#include "rede/http.h"

namespace zelto::identidade {

std::string identificacaoAgente() { return fmt::format("zelto-vidudo/{} (linux-amd64)", kVersao); }

std::string escaparSegmento(std::string_view segmento) {
  // A segment that is exactly "." or ".." would be resolved as a path step, so only then are dots
  // escaped: ".." becomes "%2E%2E", while "a.b" stays as it is.
  const bool soPontos = segmento == "." || segmento == "..";
  std::string r;
  r.reserve(segmento.size());
  for (char c : segmento) {
    // Through unsigned char, a byte above 127 formats as two hex digits instead of a negative
    // number: "é" becomes "%C3%A9".
    const auto u = static_cast<unsigned char>(c);
    // "%" is not in the free set, so text that already looks escaped is escaped again and arrives
    // as the same text: "a%2Fb" goes out as "a%252Fb".
    const bool livre = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                       std::string_view("-._~!$&'()*+,;=:@").find(c) != std::string_view::npos;
    if (livre && !(soPontos && c == '.')) {
      r += c;
    } else {
      r += fmt::format("%{:02X}", u);
    }
  }
  return r;
}

// Only the identifier is escaped; acao goes in as given and must already be valid path text.
std::string rotaDispositivo(std::string_view deviceId, std::string_view acao) {
  return fmt::format("/api/agentes/dispositivo/{}/{}", escaparSegmento(deviceId), acao);
}

std::string trechoDaResposta(std::string_view corpo, std::size_t n) {
  // The cut comes before the quoting, so n limits the bytes taken from the answer, and the quoted
  // result can be longer.
  return paraLog(cortar(corpo, n));
}

Resultado<RespostaBackend> pedirAoBackend(rede::ClienteHttp& http, const Config& cfg,
                                          std::string_view metodo, std::string_view caminho,
                                          const nlohmann::ordered_json* corpo,
                                          const OpcoesBackend& o) {
  rede::PedidoHttp p;
  p.metodo = std::string(metodo);
  p.url = semBarraFinal(cfg.BackendURL) + std::string(caminho);
  // The backend reads the device header on every route, GETs included, and expects the type too.
  p.cabecalhos = {{"Content-Type", "application/json"},
                  {"X-Agent-Device", cfg.DeviceID},
                  {"User-Agent", identificacaoAgente()}};
  if (corpo != nullptr) {
    p.corpo = jsonCompacto(*corpo);
  }
  p.limite = o.limite;
  p.maxRedirecionamentos = o.maxRedirecionamentos;
  p.limiteCorpo = o.limiteCorpo;
  p.cabecalhosDeIdentidade = {"X-Agent-Device"};
  p.textoClaroSoNoLoopback = true;
  p.parada = o.parada;
  p.aceitarCorpoParcial = true;
  p.raizesPemParaTeste = o.raizesPemParaTeste;
  auto r = http.pedir(p);
  if (!r) return falha(r.error());
  // Three things must hold for a capped body: reading failed, a cap was set, and the body reached
  // it. A connection lost after 10 KiB under a 1 MiB cap leaves this false. A cap of 0 is ruled
  // out first, since any size would reach it.
  const bool cortada = r->falhaNoCorpo && o.limiteCorpo != 0 && r->corpo.size() >= o.limiteCorpo;
  return RespostaBackend{r->status, std::move(r->corpo), cortada};
}

Resultado<nlohmann::json> dadosDoEnvelope(std::string_view corpo) {
  // With exceptions turned off, a parse error yields a discarded value, which the next line turns
  // into an ordinary error.
  nlohmann::json j = nlohmann::json::parse(corpo, nullptr, false);
  if (j.is_discarded()) return falha("resposta nao e JSON", Tipo::Invalido);
  // Absent levels read as empty, as a missing member does; a level of another type is an error.
  const nlohmann::json* nivel = &j;
  // Each round checks the current level before stepping into the next key, and the last level is
  // checked after the loop. {"result":{"data":{"nonce":"x"}}} ends at {"nonce":"x"}, and
  // {"result":null} gives an empty object in the second round.
  for (const char* chave : {"result", "data"}) {
    if (nivel->is_null()) return nlohmann::json::object();
    if (!nivel->is_object()) {
      return falha(fmt::format("resposta: {} nao e um objeto", chave), Tipo::Invalido);
    }
    auto it = nivel->find(chave);
    if (it == nivel->end()) return nlohmann::json::object();
    nivel = &*it;
  }
  if (nivel->is_null()) return nlohmann::json::object();
  if (!nivel->is_object()) return falha("resposta: data nao e um objeto", Tipo::Invalido);
  // nivel points into j, which dies on return, so the result is a copy of that level.
  return *nivel;
}

Resultado<std::string> membroTexto(const nlohmann::json& objeto, std::string_view chave) {
  auto it = objeto.find(chave);
  if (it == objeto.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return falha(fmt::format("resposta: {} nao e texto", chave), Tipo::Invalido);
  }
  return it->get<std::string>();
}

Resultado<std::string> decodificarDesafio(std::string_view corpo) {
  auto dados = dadosDoEnvelope(corpo);
  if (!dados) return falha(dados.error());
  auto nonce = membroTexto(*dados, "nonce");
  if (!nonce) return nonce;
  // A missing or null nonce has already become "" in membroTexto, so this one test refuses all
  // three cases.
  if (nonce->empty()) return falha("desafio sem nonce", Tipo::Invalido);
  return nonce;
}

}  // namespace zelto::identidade
