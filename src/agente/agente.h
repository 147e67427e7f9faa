#pragma once
// The serving agent's own state, made once in serve mode and shared by its tasks: the network
// loop, the clock, the health figures and job ledger, the WhatsApp instance, the browser
// runtime's handle, the open browser tunnels and the control channel wired to all of them (the
// agent is what the channel asks for its machine, its requests and its surroundings), plus the
// local-state writer and the tray's pause action. Any thread, except where a method says
// otherwise.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "agente/ambiente.h"
#include "canal/canal.h"
#include "identidade/config.h"

#include "base/erro.h"
#include "base/relogio.h"
#include "browser/cano.h"
#include "browser/chromium.h"
#include "desktop/estado_local.h"
#include "desktop/saude.h"
#include "rede/http.h"
#include "rede/websocket.h"
#include "whatsapp/whatsapp.h"
#include "word/word.h"

namespace zelto::agente {

// Parts built in other folders that serve mode plugs in; an empty member leaves that part out.
struct Ganchos {
  std::function<void(std::string_view versao)> confirmarAtualizacao;
  // Background loops: each runs on its own thread until its token is signalled.
  std::function<void(std::stop_token, identidade::ConfigCompartilhada& cfg,
                     std::chrono::nanoseconds margemRenovacao)>
      lacoRenovacao;
  // `parar` takes down what a new version must not share while it starts; `retomar` brings it
  // back after an install that failed.
  std::function<void(std::stop_token, identidade::ConfigCompartilhada& cfg,
                     std::chrono::nanoseconds intervalo, std::function<void()> parar,
                     std::function<void()> retomar, std::atomic<bool>& emAtualizacao)>
      lacoAtualizacao;
  // The tray's "check for an update now": offers one token to the update loop without waiting
  // (a token already pending makes it a no-op). Filled together with lacoAtualizacao.
  std::function<void()> pedirChecagem;
};

struct OpcoesAgente {
  canal::OpcoesCanal canal{};  // its relogio defaults to the environment's
  browser::OpcoesCanos canos{};
  Duracao intervaloEstado = desktop::kIntervaloEstado;
  // Called once each session has said hello (serve mode arms its signal watcher here).
  std::function<void()> vigiarSinais;
};

class Agente final : public canal::MaquinaDoCanal,
                     public canal::PedidosDoCanal,
                     public canal::VidaDoCanal {
 public:
  // Files under ambiente.raizes.dirConfig; the key from ambiente.cofre; every connection on
  // ambiente.laco. The environment outlives the agent.
  Agente(const Ambiente& ambiente, Ganchos ganchos, OpcoesAgente opcoes);
  // Stops the local-state writer, waits for the channel's request tasks, closes the tunnels.
  ~Agente() override;
  Agente(const Agente&) = delete;
  Agente& operator=(const Agente&) = delete;

  // Sets `chromiumVivo`: at start, and again when a failed update brings the browser back.
  void definirChromium(browser::Chromium c);
  // Absent while no runtime runs, so that health, tray and page never report a stopped one.
  std::optional<browser::Chromium> chromium() const;

  desktop::EstadoMaquina& maquina() { return maquina_; }
  Relogio& relogio() { return relogio_; }
  const Lancador& lancador() const { return ambiente_.lancador; }
  const std::filesystem::path& dirConfig() const;
  whatsapp::EstadoWhatsapp& whatsapp() { return whatsapp_; }
  canal::Canal& canal() { return canal_; }
  browser::Canos& canos() { return canos_; }
  std::atomic<bool>& emAtualizacao() { return emAtualizacao_; }

  // The tray's "pause for one hour": records the pause, logs it and tells the gateway when a
  // session is connected.
  void pausar1h();

  // Writes the local state file once.
  void gravarEstado();
  // Starts the local-state writer: the file at once, then every intervaloEstado. One call.
  void iniciarEscritorDeEstado();

 private:
  // What the channel asks of the agent.
  canal::FigurasSaude coletarSaude() override;
  std::pair<bool, InstanteCivil> estaPausado() override;
  bool registrarJob(const std::string& runId) override;
  void marcarJob(const std::string& runId) override;
  void marcarGateway(bool online) override;
  std::optional<std::string> versaoPlaywright() override;
  std::string waEstadoTexto() override;
  std::string nomeCofre() override;
  canal::RespostaPedido waTratar(std::string_view metodo, std::string_view caminho,
                                 const nlohmann::json* corpo) override;
  void abrirCano(const std::string& gatewayUrl, const std::string& nonce,
                 const canal::AvisarFalhaCano& avisar) override;
  Resultado<std::string> lerChave(std::string_view deviceId) override;
  void confirmarAtualizacao(std::string_view versao) override;
  void pararChromium() override;
  void vigiarSinais() override;
  bool atendeWord() override { return true; }
  canal::RespostaPedido wordTratar(std::string_view op, const nlohmann::json* dados) override;
  void wordResultado(const nlohmann::json& mensagem) override;

  const Ambiente& ambiente_;
  Ganchos ganchos_;
  OpcoesAgente opcoes_;
  Relogio& relogio_;
  mutable std::mutex chromiumMutex_;
  std::optional<browser::Chromium> chromium_;  // protegido por chromiumMutex_
  std::atomic<bool> emAtualizacao_{false};
  desktop::EstadoMaquina maquina_;
  whatsapp::EstadoWhatsapp whatsapp_;
  browser::Canos canos_;
  word::EstadoWord word_;  // before canal_: its request tasks may still call it while joined
  canal::Canal canal_;     // after what its request tasks use: they end before it goes
  std::jthread escritor_;  // last: stopped before the state it writes goes away
};

}  // namespace zelto::agente
