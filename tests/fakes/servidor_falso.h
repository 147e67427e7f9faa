#pragma once
// An in-process HTTP and WebSocket server on 127.0.0.1 (an ephemeral port), optionally over TLS
// with a self-signed certificate made at start. HTTP answers are scripted per path, every request
// is logged, and an upgrade on a WebSocket path hands the connection to a handler running on that
// connection's own thread. Any thread may script or query it; the destructor drops every
// connection and joins every thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelto::teste {

using CabecalhosFalsos = std::vector<std::pair<std::string, std::string>>;

struct RespostaRoteirizada {
  int status = 200;
  std::string corpo{};
  CabecalhosFalsos cabecalhos{};
  std::chrono::milliseconds atraso{0};  // wait this long before answering
  bool pendurar = false;         // read the request and never answer (until the server stops)
  bool encerrarConexao = false;  // close the connection after the answer (a shorter body than
                                 // a scripted Content-Length then reads as truncated)
};

struct PedidoRecebido {
  std::string metodo{};
  std::string alvo{};  // as on the request line: path and query
  CabecalhosFalsos cabecalhos{};
  std::string corpo{};
  // The first header with this name, compared without case; "" when absent.
  std::string cabecalho(std::string_view nome) const;
};

struct QuadroFalso {
  bool binaria = false;
  std::string dados{};
};

// The server's side of one upgraded connection, used from its handler's thread only.
class ConexaoWsFalsa {
 public:
  virtual ~ConexaoWsFalsa() = default;
  virtual const PedidoRecebido& pedido() const = 0;  // the upgrade request
  // The next data message; nullopt once the connection is closed or broken. Pongs received
  // meanwhile are recorded (pongs()).
  virtual std::optional<QuadroFalso> ler() = 0;
  virtual bool escrever(std::string_view dados, bool binaria) = 0;
  // One message sent as frames of `parte` bytes (the last one shorter).
  virtual bool escreverEmPartes(std::string_view dados, bool binaria, std::size_t parte) = 0;
  virtual bool pingar(std::string_view carga) = 0;
  // Sends a close frame and waits for the peer's (it must be reading).
  virtual void fechar(std::uint16_t codigo = 1000, std::string_view motivo = {}) = 0;
  // Drops the TCP connection without a close frame.
  virtual void derrubar() = 0;
  virtual std::vector<std::string> pongs() const = 0;  // payloads of the pongs received
};

// Runs on the connection's thread; when it returns, the connection is dropped.
using TratadorWs = std::function<void(ConexaoWsFalsa&)>;

struct OpcoesServidorFalso {
  bool tls = false;
};

class ServidorFalso {
 public:
  explicit ServidorFalso(OpcoesServidorFalso opcoes = {});
  ~ServidorFalso();
  ServidorFalso(const ServidorFalso&) = delete;
  ServidorFalso& operator=(const ServidorFalso&) = delete;

  std::uint16_t porta() const;
  // "http://127.0.0.1:P" + caminho ("https" with TLS); urlWs gives "ws"/"wss".
  std::string url(std::string_view caminho = "") const;
  std::string urlWs(std::string_view caminho = "") const;
  // The self-signed certificate (PEM) when TLS is on, for a client that should trust it.
  std::string certificadoPem() const;

  // Every request to this path (query ignored), any method, gets this answer. Unscripted paths
  // get 404.
  void responder(std::string caminho, RespostaRoteirizada resposta);
  // Upgrades on this path are accepted and handed to tratador.
  void aceitarWebSocket(std::string caminho, TratadorWs tratador);
  // The next upgrade request, on any path, gets this HTTP answer instead of 101.
  void recusarProximoUpgrade(int status, std::string corpo);

  std::vector<PedidoRecebido> pedidos() const;
  // Connections accepted so far (TCP level).
  int conexoesAceitas() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelto::teste
