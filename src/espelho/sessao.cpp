// The mirror session: a bearer token the backend grants after the device challenge, and the GET
// every mirror download goes through.

#include "identidade/identidade.h"
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/formato.h"
#include "espelho/interno.h"
#include "rede/http.h"

namespace zelto::espelho {

// Only the address of the HTTP client is kept, so the client must outlive the session. The
// configuration and the strings are taken by value and belong to the session.
SessaoEspelho::SessaoEspelho(rede::ClienteHttp& http, identidade::Config cfg, std::string token,
                             std::int64_t escritorio, std::chrono::milliseconds limite,
                             std::string raizesPemParaTeste)
    : http_(&http),
      cfg_(std::move(cfg)),
      token_(std::move(token)),
      escritorio_(escritorio),
      limite_(limite),
      raizes_(std::move(raizesPemParaTeste)) {}

Resultado<identidade::RespostaBackend> SessaoEspelho::get(std::string_view caminho) {
  rede::PedidoHttp p;
  p.metodo = "GET";
  // The base loses its trailing slash, so caminho must bring its own leading "/" to keep the two
  // apart.
  p.url = semBarraFinal(cfg_.BackendURL) + std::string(caminho);
  p.cabecalhos = {{"Authorization", "Bearer " + token_}, {"X-Agent-Device", cfg_.DeviceID}};
  p.limite = limite_;
  p.maxRedirecionamentos = 10;
  p.aceitarCorpoParcial = true;  // a body cut short is still the body
  p.raizesPemParaTeste = raizes_;
  auto r = http_->pedir(p);
  // Only a failed exchange is an error here. An HTTP 404 or 500 comes back as a success, so the
  // caller has to check status before using the body.
  if (!r) return falha(r.error());
  *bytesLidos_ += static_cast<std::int64_t>(r->corpo.size());
  return identidade::RespostaBackend{r->status, std::move(r->corpo)};
}

// The steps depend on each other: the key from the vault signs the backend's challenge in
// provarPosse, the signature buys the token, and only a complete answer becomes a session. Any
// failure ends the attempt with an error, and no half-open session is returned.
Resultado<SessaoEspelho> abrirSessaoEspelho(rede::ClienteHttp& http, const identidade::Config& cfg,
                                            const OpcoesEspelho& o) {
  // The vault is an optional pointer in the options, so it is tested before the dereference below.
  if (o.cofre == nullptr) return falha("sem cofre", Tipo::Invalido);
  auto chave = identidade::chaveDoCofre(cfg, *o.cofre);
  if (!chave) return falha("ler chave do cofre", chave.error());
  auto prova = identidade::provarPosse(http, cfg, *chave,
                                       {"pedir desafio do espelho", "desafio recusado"}, o.backend);
  if (!prova) return falha(prova.error());

  // The nonce goes back beside its signature, so the backend gets both halves of the proof in one
  // body.
  const nlohmann::ordered_json corpo = {{"nonce", prova->nonce}, {"assinatura", prova->assinatura}};
  // The device id goes in as one path segment, whatever it holds.
  const std::string rota =
      "/api/agentes/espelho/" + identidade::escaparSegmento(cfg.DeviceID) + "/sessao";
  auto r = identidade::pedirAoBackend(http, cfg, "POST", rota, &corpo, o.backend);
  if (!r) return falha("abrir sessao de espelho", r.error());
  // pedirAoBackend returns every HTTP status as a success, so anything but 200 has to be turned
  // into Recusado here, before the body is read as a session.
  if (r->status != 200) {
    return falha(fmt::format("sessao de espelho recusada (HTTP {}): {}", r->status,
                             cortar(r->corpo, identidade::kCorteResposta)),
                 Tipo::Recusado);
  }
  auto ilegivel = [&] {
    return falha(fmt::format("sessao ilegivel: {}", cortar(r->corpo, identidade::kCorteResposta)),
                 Tipo::Invalido);
  };
  auto dados = identidade::dadosDoEnvelope(r->corpo);
  if (!dados) return ilegivel();
  // membroTexto reads a missing or null member as "", so the emptiness test below covers an absent
  // token as well as an empty one.
  auto token = identidade::membroTexto(*dados, "token");
  if (!token || token->empty()) return ilegivel();
  std::int64_t escritorio = 0;
  // A missing or null office id leaves 0 and the session still opens. A value that is present must
  // be a JSON integer: "12" in quotes or 1.5 makes the whole answer unreadable.
  if (auto it = dados->find("escritorioid"); it != dados->end() && !it->is_null()) {
    if (!it->is_number_integer()) return ilegivel();
    escritorio = it->get<std::int64_t>();
  }
  // The token is moved out of its result, while the configuration is copied, so the session does
  // not depend on the caller's cfg.
  return SessaoEspelho(http, cfg, std::move(*token), escritorio, o.limiteGet,
                       o.backend.raizesPemParaTeste);
}

}  // namespace zelto::espelho
