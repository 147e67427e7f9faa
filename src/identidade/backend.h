#pragma once
// Device-authenticated requests to the backend, and the shape of its answers: the payload sits
// under "result" then "data". Keeps no state between calls; any thread, several calls at once.

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

#include "identidade/config.h"
#include <nlohmann/json_fwd.hpp>

#include "base/erro.h"

namespace zelto::rede {
class ClienteHttp;
}  // namespace zelto::rede

namespace zelto::identidade {

// "zelto-vidudo/<versao> (linux-amd64)", the User-Agent of every device-authenticated request.
std::string identificacaoAgente();

// How much of an answer an error message quotes, cut without a marker.
inline constexpr std::size_t kCorteDesafio = 200;   // challenge answers
inline constexpr std::size_t kCorteResposta = 300;  // answers of the operations

// The first n bytes of an answer, as an error message quotes it: plain printable text as it
// stands, anything else %q-quoted, so that a backend's control bytes never reach a terminal raw.
std::string trechoDaResposta(std::string_view corpo, std::size_t n = kCorteResposta);

// The most of an answer body kept: a renewal answer (a certificate and its chain) is a few KiB,
// a challenge a few dozen bytes. What passes the cap is dropped and the answer reads as cut.
inline constexpr std::size_t kLimiteCorpoBackend = 1 << 20;
inline constexpr std::size_t kLimiteCorpoDesafio = 64 << 10;

struct OpcoesBackend {
  // The whole exchange, per call: connect, send, headers, body, every redirect hop.
  std::chrono::milliseconds limite = std::chrono::seconds(30);
  long maxRedirecionamentos = 10;
  std::size_t limiteCorpo = kLimiteCorpoBackend;  // per call; see kLimiteCorpoDesafio
  std::stop_token parada{};                       // a stop ends the exchange at once (Cancelado)
  std::string raizesPemParaTeste{};  // roots trusted instead of the client's; tests only
};

struct RespostaBackend {
  long status = 0;
  std::string corpo{};   // whatever arrived, even when reading it failed halfway
  bool cortada = false;  // the body passed the cap: corpo is only its first limiteCorpo bytes
};

// One request to backendUrl (trailing "/" removed) + caminho, with Content-Type
// application/json, X-Agent-Device and User-Agent on every method. `corpo` null: no body. Every
// HTTP status is a success; an error only when the request cannot be built or sent, no answer
// arrives within the limit (Temporario), the address is plain http off loopback or a redirect
// would downgrade to http or carry the body to another origin (Recusado). The device header
// never goes to another origin. Blocks.
[[nodiscard]] Resultado<RespostaBackend> pedirAoBackend(rede::ClienteHttp& http, const Config& cfg,
                                                        std::string_view metodo,
                                                        std::string_view caminho,
                                                        const nlohmann::ordered_json* corpo,
                                                        const OpcoesBackend& o = {});

// "/api/agentes/dispositivo/<deviceId>/<acao>", the identifier escaped as one path segment.
std::string rotaDispositivo(std::string_view deviceId, std::string_view acao);
// Percent-escapes what would end or change a path segment ("/", "?", "#", "%", blanks, control
// bytes, and a whole "." or ".."); ordinary identifiers pass unchanged.
std::string escaparSegmento(std::string_view segmento);

// The "data" object of an envelope. A missing or null "result" or "data" reads as an empty
// object; Invalido when the text is not JSON or either level is not an object.
[[nodiscard]] Resultado<nlohmann::json> dadosDoEnvelope(std::string_view corpo);
// A text member of `objeto`: missing or null reads as ""; Invalido for any other type.
[[nodiscard]] Resultado<std::string> membroTexto(const nlohmann::json& objeto,
                                                 std::string_view chave);

// The nonce of a challenge answer, as received. Invalido when the answer does not decode or the
// nonce is empty.
[[nodiscard]] Resultado<std::string> decodificarDesafio(std::string_view corpo);

}  // namespace zelto::identidade
