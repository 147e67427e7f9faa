#pragma once
// A client WebSocket connection (ws:// or wss://): whole text and binary messages, the peer's
// pings and close frames answered while reading, no compression, no subprotocol. Connections run
// on a network loop (LacoRede): each one is bound to a strand of the loop and keeps an outgoing
// queue, so a write is an enqueue and reads are asynchronous. The blocking calls (discar, ler,
// escrever) wait on a future and must not be made from the loop's own thread.
// Thread rule: any thread; one read at a time; the destructor from any thread.

#include <chrono>
#include <cstddef>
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
#include "rede/raizes.h"

namespace zelto::rede {

// The network loop: one io_context run by one thread of its own. Every connection dialled on it
// runs its handlers there. It must outlive those connections; the destructor waits for their last
// handlers to finish.
class LacoRede {
 public:
  LacoRede();
  ~LacoRede();
  LacoRede(const LacoRede&) = delete;
  LacoRede& operator=(const LacoRede&) = delete;

  // True on the loop's own thread (where the blocking calls would deadlock).
  bool noLaco() const;

 private:
  friend class ConexaoWs;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How big one incoming message may be, as decided from its first bytes (see
// OpcoesWs::limitePeloInicio).
struct LimiteMensagem {
  std::uint64_t bytes = 0;
  // Past the limit, the rest of the message is read and dropped as it arrives and the message is
  // handed over as excedida (its first bytes only); otherwise the read fails as with any message
  // over limiteMensagem.
  bool descartar = false;
};

// How many first bytes of a message limitePeloInicio is shown (all of it when shorter).
inline constexpr std::size_t kInicioMensagem = 64 * 1024;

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
  // When set, messages are read in parts and a message that turns out larger than limiteMensagem
  // is judged by its first bytes: the limit returned replaces limiteMensagem for it when larger.
  // Messages are then never buffered past their limit. Called on the loop's thread; must not block.
  std::function<LimiteMensagem(std::string_view inicio)> limitePeloInicio{};
  // When set, this proxy address replaces the environment's choice ("" = direct), loopback
  // included. Only http:// proxies (HTTP CONNECT) are supported.
  std::optional<std::string> proxy{};
  // A queued message that has been in the writing for this long without draining fails the
  // connection (the peer stopped reading). 0 = no limit.
  std::chrono::milliseconds limiteEscrita{0};
  // With nothing received for half of this, a ping is sent; with nothing received for all of it,
  // the connection is taken as dead and the pending read fails. 0 = no such watch.
  std::chrono::milliseconds limiteSilencio{0};
  // The proxy variables and trusted roots, as the HTTP client holds them (ClienteHttp::ambiente()).
  AmbienteRede rede{};
  std::string raizesPemParaTeste{};  // PEM roots trusted instead of rede's; tests only
};

struct Mensagem {
  bool binaria = false;
  std::string dados{};
  // Larger than the limit its first bytes allowed, and dropped: dados holds only those first
  // bytes (kInicioMensagem at most) and tamanho counts the whole message.
  bool excedida = false;
  std::uint64_t tamanho = 0;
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
  using AoLer = std::function<void(Resultado<Mensagem>)>;
  using AoEscrever = std::function<void(const Resultado<>&)>;

  // Opens the connection; blocks until open, refused, timed out (Temporario) or stopped
  // (Cancelado). A refused upgrade is Recusado with its status in statusHttp. The proxy comes from
  // escolherProxy unless OpcoesWs::proxy says otherwise. The connection runs on `laco`, which
  // must outlive it; not to be called on the loop's own thread.
  [[nodiscard]] static ResultadoDiscagem discar(LacoRede& laco, const std::string& url,
                                                const OpcoesWs& opcoes);

  ~ConexaoWs();  // fechar(); handlers still queued on the loop finish on their own
  ConexaoWs(const ConexaoWs&) = delete;
  ConexaoWs& operator=(const ConexaoWs&) = delete;

  // Reads the next whole data message and hands it (or the error that ended the connection) to
  // aoLer on the loop's thread. One read at a time; aoLer must not block.
  void lerAssinc(AoLer aoLer);
  // Queues one whole message. Messages go out in the order queued and never interleave. The error
  // comes at once when the connection has already failed or been closed; a later failure is
  // handed to aoEscrever (on the loop's thread, when given) and fails the reads too.
  Resultado<> enviar(std::string dados, bool binaria, AoEscrever aoEscrever = {});

  // The blocking forms. ler() with a limit gives up after it (Temporario) and leaves the
  // connection unusable for reading.
  [[nodiscard]] Resultado<Mensagem> ler();
  [[nodiscard]] Resultado<Mensagem> ler(std::chrono::milliseconds limite);
  [[nodiscard]] Resultado<> escrever(std::string_view dados, bool binaria);

  // Closes the socket without a close frame, so that pending and later operations fail at once
  // ("conexao fechada", Cancelado). Any thread, any number of times.
  void fechar();

  // Called for every control frame received (with its payload, or the close reason), on the
  // loop's thread; it must not block or call back into this object.
  void observarControle(std::function<void(Controle, std::string_view)> observador);

 private:
  struct Impl;
  explicit ConexaoWs(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelto::rede
