#pragma once
// The serving agent's own state, made once in serve mode and shared by its tasks: the clock, the
// health figures and job ledger, the WhatsApp instance, the browser runtime's handle and the
// control channel wired to all of them, plus the local-state writer and the tray's pause action.
// Any thread, except where a method says otherwise.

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

#include "canal/canal.h"
#include "identidade/config.h"

#include "base/erro.h"
#include "base/relogio.h"
#include "browser/chromium.h"
#include "desktop/estado_local.h"
#include "desktop/saude.h"
#include "whatsapp/whatsapp.h"
#include "word/word.h"

namespace zelto::agente {

// Parts built in other folders that serve mode plugs in; an empty member leaves that part out.
struct Ganchos {
  // Opens a browser tunnel (blocks until it runs or has failed; reports failure via avisarFalha).
  std::function<void(const std::string& gatewayUrl, const std::string& nonce,
                     const std::optional<browser::Chromium>& chromium,
                     canal::AvisarFalhaCano avisarFalha)>
      abrirCano;
  std::function<std::int64_t()> canosAbertos;  // tunnels open right now
  std::function<void(std::string_view versao)> confirmarAtualizacao;
  // Background loops: each runs on its own thread until its token is signalled.
  std::function<void(std::stop_token, identidade::ConfigCompartilhada& cfg,
                     std::chrono::nanoseconds margemRenovacao)>
      lacoRenovacao;
  std::function<void(std::stop_token, identidade::ConfigCompartilhada& cfg,
                     std::chrono::nanoseconds intervalo, std::function<void()> fecharCanalEChromium,
                     std::atomic<bool>& emAtualizacao)>
      lacoAtualizacao;
};

struct OpcoesAgente {
  std::filesystem::path dirConfig;  // empty: identidade::dirConfig()
  Relogio* relogio = nullptr;       // nullptr: relogioReal()
  canal::OpcoesCanal canal{};       // its relogio defaults to this one
  Duracao intervaloEstado = desktop::kIntervaloEstado;
  // Called once each session has said hello (serve mode arms its signal watcher here).
  std::function<void()> vigiarSinais;
  // The device key's PEM; empty: the system vault.
  std::function<Resultado<std::string>(std::string_view deviceId)> lerChave;
};

class Agente {
 public:
  Agente(Ganchos ganchos, OpcoesAgente opcoes);
  ~Agente();  // stops the local-state writer, then waits for the channel's request tasks
  Agente(const Agente&) = delete;
  Agente& operator=(const Agente&) = delete;

  // Sets `chromiumVivo`; serve mode calls it once, before the background tasks start.
  void definirChromium(browser::Chromium c);
  std::optional<browser::Chromium> chromium() const;

  desktop::EstadoMaquina& maquina() { return maquina_; }
  whatsapp::EstadoWhatsapp& whatsapp() { return whatsapp_; }
  canal::Canal& canal() { return canal_; }
  std::atomic<bool>& emAtualizacao() { return emAtualizacao_; }

  // The tray's "pause for one hour": records the pause, logs it and tells the gateway when a
  // session is connected.
  void pausar1h();

  // Writes the local state file once.
  void gravarEstado();
  // Starts the local-state writer: the file at once, then every intervaloEstado. One call.
  void iniciarEscritorDeEstado();

 private:
  canal::ServicosCanal servicos();

  Ganchos ganchos_;
  OpcoesAgente opcoes_;
  Relogio& relogio_;
  mutable std::mutex chromiumMutex_;
  std::optional<browser::Chromium> chromium_;  // protegido por chromiumMutex_
  std::atomic<bool> emAtualizacao_{false};
  desktop::EstadoMaquina maquina_;
  whatsapp::EstadoWhatsapp whatsapp_;
  word::EstadoWord word_;  // before canal_: its request tasks may still call it while joined
  canal::Canal canal_;
  std::jthread escritor_;  // last: stopped before the state it writes goes away
};

}  // namespace zelto::agente
