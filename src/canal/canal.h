#pragma once
// The control channel: one WebSocket session with the gateway at a time (`rodar`), the record of
// the current connection, the one lock that every write to a channel connection takes, and the
// operations the rest of the agent uses to write to it or close it. rodar runs on one thread
// (the supervisor's); every other method on any thread, at any moment.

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
#include "base/relogio.h"
#include "base/tarefas.h"

namespace zelto::rede {
class ConexaoWs;
}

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

// What the channel asks of the rest of the agent; serve mode fills it. The callbacks run on the
// session's reader, on request tasks and on the health task, so each must be safe on any thread.
// Members left empty: no figures, never paused, every run id new, WhatsApp requests answered 503,
// no tunnels (answered as when running without a browser), nothing else done.
struct ServicosCanal {
  std::function<FigurasSaude()> coletarSaude;
  std::function<std::pair<bool, InstanteCivil>()> estaPausado;  // (paused, until)
  std::function<bool(const std::string&)> registrarJob;  // the ledger: true when the run id is new
  std::function<void(const std::string&)> marcarJob;
  std::function<void(bool)> marcarGateway;
  std::function<RespostaPedido(std::string_view metodo, std::string_view caminho,
                               const nlohmann::json* corpo)>
      waTratar;
  std::function<std::string()> waEstadoTexto;
  // Opens the tunnel for this nonce and returns once it runs or has failed (blocks the reader).
  std::function<void(const std::string& gatewayUrl, const std::string& nonce, AvisarFalhaCano)>
      abrirCano;
  std::function<std::optional<std::string>()> versaoPlaywright;  // nullopt: no browser runtime
  std::function<void(std::string_view versao)> confirmarAtualizacao;
  std::function<void()> pararChromium;
  // Called once a session has said hello: from then on SIGINT and SIGTERM are the agent's.
  std::function<void()> vigiarSinais;
  // The device key's PEM; empty: the system vault (lerChave).
  std::function<Resultado<std::string>(std::string_view deviceId)> lerChave;
  // Document requests and save results; empty: those messages are logged as unrecognised.
  std::function<RespostaPedido(std::string_view op, const nlohmann::json* dados)> wordTratar;
  std::function<void(const nlohmann::json& mensagem)> wordResultado;
};

struct OpcoesCanal {
  Duracao intervaloSaude = std::chrono::seconds(30);
  std::chrono::milliseconds limiteHandshake{45000};  // opening the WebSocket
  Relogio* relogio = nullptr;                        // nullptr: relogioReal()
};

inline constexpr std::string_view kSemCanal = "sem canal com o servidor";
inline constexpr std::string_view kCaminhoCanal = "/vidudo/ws";

class Canal {
 public:
  explicit Canal(ServicosCanal servicos, OpcoesCanal opcoes = {});
  // Waits for every request task still running (their replies fail on closed connections).
  ~Canal();
  Canal(const Canal&) = delete;
  Canal& operator=(const Canal&) = delete;

  // One session: key, connection, hello, then reading and dispatching until it fails. Always
  // ends with an error; "ler chave do cofre: ..." and "handshake recusado: ..." must stop the
  // agent, every other one is worth a retry. Blocks; one session at a time.
  Erro rodar(const identidade::Config& cfg, const std::string& opOffice);

  // Sets the current connection (nullptr: none).
  void registrarCanal(std::shared_ptr<rede::ConexaoWs> conexao);
  // One message on the current connection; "sem canal com o servidor" (Temporario) without one,
  // else the write's error.
  [[nodiscard]] Resultado<> enviarPeloCanal(const nlohmann::ordered_json& mensagem);
  // The same, best effort: dropped without a connection, write errors ignored.
  void avisarGateway(const nlohmann::ordered_json& mensagem);
  // Stops the browser runtime, then closes the current connection, which ends the session.
  void fecharCanalEChromium();

  bool temCanal() const;
  std::size_t tarefasEmAndamento() { return tarefas_.emAndamento(); }

 private:
  using Envio = std::function<Resultado<>(std::string_view)>;
  [[nodiscard]] Resultado<> escrever(rede::ConexaoWs& c, std::string_view texto);
  void lacoSaude(std::stop_token parada, const Envio& enviar);
  Relogio& relogio() const;

  ServicosCanal servicos_;
  OpcoesCanal opcoes_;
  mutable std::mutex canalMutex_;
  std::shared_ptr<rede::ConexaoWs> canalAtual_;  // protegido por canalMutex_
  std::mutex escritaCanal_;  // held for the whole of every write, never with canalMutex_
  ConjuntoTarefas tarefas_;  // last: joined before the members its tasks use go away
};

}  // namespace zelto::canal
