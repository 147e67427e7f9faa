#pragma once
// The control channel: one WebSocket session with the gateway at a time (`rodar`), the record of
// the current connection, the one lock that every write to a channel connection takes, and the
// operations the rest of the agent uses to write to it or close it. rodar runs on one thread
// (the supervisor's); every other method on any thread, at any moment.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "identidade/config.h"
#include <nlohmann/json.hpp>

#include "base/erro.h"
#include "base/pool.h"
#include "base/relogio.h"
#include "rede/raizes.h"

namespace zelto::rede {
class ConexaoWs;
class LacoRede;
}  // namespace zelto::rede

namespace zelto::canal {

// The answer of a request handler: an HTTP-like status and any JSON body.
struct RespostaPedido {
  int status = 200;
  nlohmann::json corpo;
};

// The health figures of one collection, with the record's own 24-hour job count.
struct FigurasSaude {
  nlohmann::ordered_json saude = nlohmann::ordered_json::object();
  std::int64_t jobs24h = 0;
};

// Reports that a tunnel could not be opened: (nonce, reason).
using AvisarFalhaCano = std::function<void(const std::string&, const std::string&)>;

// What the channel asks of the rest of the agent, in three small interfaces that serve mode
// implements. Their methods run on the session's thread, on the network loop (for the messages
// that only queue work), on request tasks and on the health task, so each must be safe on any
// thread. The defaults are what the channel does without that part.

// The machine: health figures, the pause and the job ledger, the gateway flag, what the
// capabilities map reports.
class MaquinaDoCanal {
 public:
  virtual ~MaquinaDoCanal() = default;
  virtual FigurasSaude coletarSaude() { return {}; }
  virtual std::pair<bool, InstanteCivil> estaPausado() { return {false, InstanteCivil{}}; }
  // The ledger: true when the run id is new (and records it).
  virtual bool registrarJob(const std::string& /*runId*/) { return true; }
  virtual void marcarJob(const std::string& /*runId*/) {}
  virtual void marcarGateway(bool /*online*/) {}
  virtual std::optional<std::string> versaoPlaywright() { return std::nullopt; }  // no browser
  virtual std::string waEstadoTexto() { return "close"; }
  // nomeDoCofre of the vault the agent uses; without one, the name of none.
  virtual std::string nomeCofre();
};

// Requests the gateway sends for other parts of the agent.
class PedidosDoCanal {
 public:
  virtual ~PedidosDoCanal() = default;
  // Default: 503 {"message": "whatsapp indisponivel"}.
  virtual RespostaPedido waTratar(std::string_view metodo, std::string_view caminho,
                                  const nlohmann::json* corpo);
  // Document requests and save results; without them those messages are logged as unrecognised.
  virtual bool atendeWord() { return false; }
  virtual RespostaPedido wordTratar(std::string_view op, const nlohmann::json* dados);
  virtual void wordResultado(const nlohmann::json& /*mensagem*/) {}
  // Opens the tunnel for this nonce and returns once it runs or has failed (blocks the reader).
  // Default: reported as when running without a browser.
  virtual void abrirCano(const std::string& gatewayUrl, const std::string& nonce,
                         const AvisarFalhaCano& avisar);
};

// The session's surroundings: the device key, the update confirmation, the browser runtime and
// the signals.
class VidaDoCanal {
 public:
  virtual ~VidaDoCanal() = default;
  // The device key's PEM. Default: no vault, so no key ("sem cofre", NaoEncontrado).
  virtual Resultado<std::string> lerChave(std::string_view deviceId);
  virtual void confirmarAtualizacao(std::string_view /*versao*/) {}
  virtual void pararChromium() {}
  // Called once a session has said hello: from then on SIGINT and SIGTERM are the agent's.
  virtual void vigiarSinais() {}
};

// The three borrowed interfaces; nullptr takes the defaults. Each must outlive the Canal.
struct ServicosCanal {
  MaquinaDoCanal* maquina = nullptr;
  PedidosDoCanal* pedidos = nullptr;
  VidaDoCanal* vida = nullptr;
};

struct OpcoesCanal {
  Duracao intervaloSaude = std::chrono::seconds(30);
  std::chrono::milliseconds limiteHandshake{45000};  // opening the WebSocket
  // After "hello", how long the gateway has to say "bemvindo" before the session ends.
  std::chrono::milliseconds limiteBemvindo{60000};
  // A queued message that cannot drain for this long ends the session (the gateway stopped
  // reading).
  std::chrono::milliseconds limiteEscrita{30000};
  // With nothing received for half of this the agent pings; with nothing at all for the whole of
  // it the path is taken as dead and the session ends. A silent gateway that answers is fine.
  std::chrono::milliseconds limiteSilencio{90000};
  // An incoming control message larger than this ends the session...
  std::uint64_t limiteMensagem = 16u << 20;
  // ...unless it is a "word.req" or "wa.req" whose "type" and "opId" come in its first bytes:
  // documents and media travel inside those, so they may be this large. One larger still is
  // dropped as it arrives and answered 413 naming this limit; the session goes on.
  std::uint64_t limiteDocumento = 192u << 20;
  // Request tasks ("wa.req", "word.req"): threads and how many may wait; past that the request is
  // answered "agente ocupado" at once.
  std::size_t fiosPedidos = 4;
  std::size_t filaPedidos = 64;
  Relogio* relogio = nullptr;  // nullptr: relogioReal()
  rede::AmbienteRede rede{};   // the gateway connection's proxy variables and roots
};

inline constexpr std::string_view kSemChromium = "vidudo sem Chromium (rodando com -sem-browser)";
inline constexpr std::string_view kSemCanal = "sem canal com o servidor";
inline constexpr std::string_view kCaminhoCanal = "/vidudo/ws";

class Canal {
 public:
  // Every session's connection runs on `laco`, which must outlive the channel.
  explicit Canal(rede::LacoRede& laco, ServicosCanal servicos = {}, OpcoesCanal opcoes = {});
  // Waits for every request task already accepted (their replies fail on closed connections).
  ~Canal();
  Canal(const Canal&) = delete;
  Canal& operator=(const Canal&) = delete;

  // One session: key, connection, hello, then reading and dispatching until it fails. Always
  // ends with an error. Its own kind says what it means: Recusado ("handshake recusado: ...",
  // the gateway refused this device) and NaoEncontrado ("ler chave do cofre: ...", the vault has
  // no key to give) must stop the agent; every other end, a locked keyring included, is
  // Temporario or Cancelado and worth a retry. Blocks; one session at a time.
  Erro rodar(const identidade::Config& cfg, const std::string& opOffice);

  // Sets the current connection (nullptr: none).
  void registrarCanal(std::shared_ptr<rede::ConexaoWs> conexao);
  // Queues one message on the current connection; "sem canal com o servidor" (Temporario)
  // without one, the connection's error when it has already failed. Never blocks: a message that
  // then cannot drain ends the session.
  [[nodiscard]] Resultado<> enviarPeloCanal(const nlohmann::ordered_json& mensagem);
  // The same for a message already written as compact JSON text (a large upload is built once).
  [[nodiscard]] Resultado<> enviarTextoPeloCanal(std::string mensagem);
  // The same, best effort: dropped without a connection, write errors ignored.
  void avisarGateway(const nlohmann::ordered_json& mensagem);
  // Stops the browser runtime, then closes the current connection, which ends the session.
  void fecharCanalEChromium();

  bool temCanal() const;
  // Request tasks accepted and not yet finished.
  std::size_t tarefasEmAndamento() const { return pedidos_.pendentes(); }

 private:
  using Envio = std::function<Resultado<>(std::string_view)>;
  Erro sessao(const identidade::Config& cfg, const std::string& opOffice);
  void lacoSaude(std::stop_token parada, const Envio& enviar);
  Relogio& relogio() const;

  ServicosCanal servicos_;
  OpcoesCanal opcoes_;
  rede::LacoRede& laco_;
  mutable std::mutex canalMutex_;
  std::shared_ptr<rede::ConexaoWs> canalAtual_;  // protegido por canalMutex_
  std::atomic<bool> pediuDesbloqueio_{false};    // the locked-keyring line was logged
  PoolTarefas pedidos_;  // last: its tasks end before the members they use go away
};

}  // namespace zelto::canal
