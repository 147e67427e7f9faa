#pragma once
// The HTTP client every outgoing request goes through: one exchange per call, redirects followed
// by us (at most maxRedirecionamentos), the proxy chosen from the environment by escolherProxy,
// TLS always verified. Keeps no state between calls; any thread, several calls at once.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include "base/erro.h"

namespace zelto::rede {

using Cabecalhos = std::vector<std::pair<std::string, std::string>>;

struct PedidoHttp {
  std::string metodo = "GET";
  std::string url{};
  Cabecalhos cabecalhos{};             // sent as given, on every hop (see pedirHttp)
  std::optional<std::string> corpo{};  // absent: no body
  // Whole exchange, every redirect hop included: connect, send, headers and body. 0 = none.
  std::chrono::milliseconds limite{0};
  // At most this many redirects are followed; one more is an error. Negative: the first
  // redirect answer is returned as it is.
  long maxRedirecionamentos = 10;
  // 0 = none. A longer body is an Invalido error, or, with aceitarCorpoParcial, the answer with
  // its first limiteCorpo bytes and falhaNoCorpo set.
  std::size_t limiteCorpo = 0;
  // Dropped, with Authorization and cookies, on a redirect to another origin (scheme, host or
  // port). A redirect that would carry the body to another origin (307, 308) is refused, and so is
  // every redirect from https to http; the refusal names its target.
  std::vector<std::string> cabecalhosDeIdentidade{};
  // Every hop, the first included, must be https or a loopback address (exigirCifraForaDoLoopback).
  bool textoClaroSoNoLoopback = false;
  // Called for every connection attempt, redirects included; false refuses it (Recusado). Behind
  // a proxy it sees the proxy's address.
  std::function<bool(const sockaddr*, socklen_t)> guardaEndereco{};
  std::stop_token parada{};  // a stop ends the exchange at once with Cancelado
  // When set, this proxy address replaces the environment's choice ("" = direct), loopback
  // included. Meant for tests and callers that know better than the environment.
  std::optional<std::string> proxy{};
  // When true, a failure while reading the body, after the final answer's headers arrived, still
  // returns the answer with what was read and falhaNoCorpo set.
  bool aceitarCorpoParcial = false;
  // PEM roots trusted instead of raizesConfiaveis(). Tests only.
  std::string raizesPemParaTeste{};
};

struct RespostaHttp {
  long status = 0;
  std::string corpo{};
  Cabecalhos cabecalhos{};             // the final answer's, names as received
  std::string urlFinal{};              // the address of the final answer
  std::optional<Erro> falhaNoCorpo{};  // only with aceitarCorpoParcial

  // The first header with this name, compared without case.
  std::optional<std::string> cabecalho(std::string_view nome) const;
};

// One exchange. Every HTTP status is a successful return. Errors read like Go's client,
// `Get "URL": cause`: Invalido (bad address or header), Temporario (time limit, network failure),
// Recusado (address guard, TLS verification), Cancelado (stop), Outro (the rest, such as
// "parou apos 10 redirecionamentos"). Blocks.
[[nodiscard]] Resultado<RespostaHttp> pedirHttp(const PedidoHttp& pedido);

// As pedirHttp, for big downloads: the body of a 2xx answer goes to `receber` chunk by chunk and
// RespostaHttp::corpo stays empty; the body of any other answer is kept in corpo as usual, so a
// refusal can be quoted. `receber` returning false ends the exchange with Cancelado.
[[nodiscard]] Resultado<RespostaHttp> baixarPara(const PedidoHttp& pedido,
                                                 std::function<bool(std::string_view)> receber);

// The address of a connection attempt as text ("127.0.0.1:8080", "[::1]:443").
std::string textoDoEndereco(const sockaddr* endereco, socklen_t tamanho);

}  // namespace zelto::rede
