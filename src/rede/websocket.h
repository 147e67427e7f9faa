#pragma once
// A client WebSocket connection (ws:// or wss://): whole text and binary messages, the peer's
// pings and close frames answered inside ler(), no compression, no subprotocol. Thread rule: one
// reader and one writer at a time (the caller serialises writers), which may run at the same
// time; fechar() from any thread; the destructor once no ler() or escrever() is running.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/erro.h"

namespace zelto::rede {

struct OpcoesWs {
  // Whole opening: name lookup, connect, proxy CONNECT, TLS and the upgrade. 0 = none.
  std::chrono::milliseconds limiteHandshake{45000};
  // Once open, how long a close handshake may take before the socket is dropped.
  std::chrono::milliseconds limiteFechamento{5000};
  std::vector<std::pair<std::string, std::string>> cabecalhos{};  // extra upgrade headers
  std::stop_token parada{};  // a stop ends the opening at once with Cancelado
  // Largest incoming message in bytes; 0 = no limit (the default: messages are relayed whole,
  // whatever their size).
  std::uint64_t limiteMensagem = 0;
  // When set, this proxy address replaces the environment's choice ("" = direct), loopback
  // included. Only http:// proxies (HTTP CONNECT) are supported.
  std::optional<std::string> proxy{};
  std::string raizesPemParaTeste{};  // PEM roots trusted instead of the system's; tests only
};

struct Mensagem {
  bool binaria = false;
  std::string dados{};
};

// Why an opening failed. statusHttp is the status of the server's answer to the upgrade when it
// answered with anything but a valid 101 (403, say), with its body in corpo; 0 when no HTTP
// answer came (no connection, proxy refusal, TLS failure, time limit). Callers build
// "dial %s: %w (HTTP %d)" from erro and statusHttp.
struct FalhaDiscagem {
  explicit FalhaDiscagem(Erro e, int status = 0, std::string corpoHttp = {})
      : erro(std::move(e)), statusHttp(status), corpo(std::move(corpoHttp)) {}
  Erro erro;
  int statusHttp = 0;
  std::string corpo{};
};

enum class Controle { Ping, Pong, Fechamento };

class ConexaoWs {
 public:
  using ResultadoDiscagem = std::expected<std::unique_ptr<ConexaoWs>, FalhaDiscagem>;

  // Opens the connection; blocks until open, refused, timed out (Temporario) or stopped
  // (Cancelado). A refused upgrade is Recusado with its status in statusHttp. The proxy comes from
  // escolherProxy unless OpcoesWs::proxy says otherwise.
  [[nodiscard]] static ResultadoDiscagem discar(const std::string& url, const OpcoesWs& opcoes);

  ~ConexaoWs();
  ConexaoWs(const ConexaoWs&) = delete;
  ConexaoWs& operator=(const ConexaoWs&) = delete;

  // The next whole data message. Pings are answered with pongs while reading; a close frame from
  // the peer is answered and ends the read with an error, as does fechar(). Blocks.
  [[nodiscard]] Resultado<Mensagem> ler();
  // One whole message, text or binary. Blocks until written.
  [[nodiscard]] Resultado<> escrever(std::string_view dados, bool binaria);
  // Shuts the socket down in both directions, without a close frame, so that a blocked ler() or
  // escrever() returns at once with an error. Any thread, any number of times. The descriptor is
  // released by the destructor.
  void fechar();

  // Called for every control frame received (with its payload, or the close reason), on the
  // connection's internal thread; it must not block or call back into this object. Set it before
  // the first ler().
  void observarControle(std::function<void(Controle, std::string_view)> observador);

 private:
  struct Impl;
  explicit ConexaoWs(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelto::rede
