#pragma once
// The HTTP client every outgoing request of the agent goes through, and the only code that talks
// to libcurl: one exchange per call, redirects followed by us (at most maxRedirecionamentos), the
// proxy chosen by escolherProxy from the environment the client was built with, TLS always
// verified against the same roots. Connections, name lookups and TLS sessions are kept between
// calls and reused. Any thread, several calls at once.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include "base/erro.h"
#include "base/variaveis.h"
#include "rede/raizes.h"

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
  // Each connection attempt: name lookup, connect and TLS. 0 = libcurl's own.
  std::chrono::milliseconds limiteConexao{0};
  // 0 = none. A longer body is an Invalido error, or, with aceitarCorpoParcial, the answer with
  // its first limiteCorpo bytes and falhaNoCorpo set, or, with cortarCorpo, the answer with its
  // first limiteCorpo bytes and no error at all.
  std::size_t limiteCorpo = 0;
  bool cortarCorpo = false;
  // Dropped, with Authorization and cookies, on a redirect to another origin (scheme, host or
  // port). A redirect that would carry the body to another origin (307, 308) is refused, and so is
  // every redirect from https to http; the refusal names its target.
  std::vector<std::string> cabecalhosDeIdentidade{};
  // Every hop, the first included, must be https or a loopback address (exigirCifraForaDoLoopback).
  bool textoClaroSoNoLoopback = false;
  // Judges every connection attempt, redirects included, on the address dialled as text
  // ("1.2.3.4:443", "[::1]:80"); an error refuses it before any byte is sent, and the exchange
  // fails with that error's text (Recusado). Behind a proxy it sees the proxy's address. A
  // guarded request never reuses a kept connection, which no guard judged for it.
  std::function<Resultado<>(std::string_view discado)> guardaEndereco{};
  std::stop_token parada{};  // a stop ends the exchange at once with Cancelado
  // When set, this proxy address replaces the environment's choice ("" = direct), loopback
  // included. Meant for tests and callers that know better than the environment.
  std::optional<std::string> proxy{};
  // When true, a failure while reading the body, after the final answer's headers arrived, still
  // returns the answer with what was read and falhaNoCorpo set.
  bool aceitarCorpoParcial = false;
  // "host:port:address" entries that replace name lookup. A request with any keeps its
  // connections and lookups to itself. Tests only.
  std::vector<std::string> resolver{};
  // PEM roots trusted instead of the client's. Tests only.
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

class ClienteHttp {
 public:
  // The proxy variables and the trusted roots are read from `variaveis` once, here.
  explicit ClienteHttp(const Variaveis& variaveis);
  explicit ClienteHttp(AmbienteRede ambiente);
  ~ClienteHttp();
  ClienteHttp(const ClienteHttp&) = delete;
  ClienteHttp& operator=(const ClienteHttp&) = delete;

  // One exchange. Every HTTP status is a successful return. Errors read like Go's client,
  // `Get "URL": cause`: Invalido (bad address or header), Temporario (time limit, network
  // failure), Recusado (address guard, TLS verification), Cancelado (stop), Outro (the rest, such
  // as "parou apos 10 redirecionamentos"). Blocks.
  [[nodiscard]] Resultado<RespostaHttp> pedir(const PedidoHttp& pedido);

  // As pedir, for big downloads: the body of a 2xx answer goes to `receber` chunk by chunk and
  // RespostaHttp::corpo stays empty; the body of any other answer is kept in corpo as usual, so a
  // refusal can be quoted. `receber` returning false ends the exchange with Cancelado.
  [[nodiscard]] Resultado<RespostaHttp> baixarPara(const PedidoHttp& pedido,
                                                   std::function<bool(std::string_view)> receber);

  // What the client was built with, for the WebSocket client to agree with it.
  const AmbienteRede& ambiente() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The address of a connection attempt as text ("127.0.0.1:8080", "[::1]:443").
std::string textoDoEndereco(const sockaddr* endereco, socklen_t tamanho);

}  // namespace zelto::rede
