/*
 * Connects the clock, the health figures, the WhatsApp and Word state and the browser tunnels to
 * one control channel, which calls back into the agent through three interfaces. A request from
 * the channel goes to the member that answers it, and the reply is converted to the channel's own
 * type. The browser handle is shared between threads, so it is copied or swapped out under its
 * mutex and used after the lock is released. A separate thread keeps the local state file current
 * from the same health figures.
 */
#include "agente/agente.h"

#include "identidade/cofre.h"
#include <nlohmann/json.hpp>

#include "base/formato.h"
#include "base/log.h"

namespace zelto::agente {

// Members are built in the header's declaration order, not in the order of this list. The stored
// lambdas capture `this` and reach members built later (`maquina_` reads `canos_`, `word_` writes
// on `canal_`), so none of them may run before construction ends.
Agente::Agente(const Ambiente& ambiente, Ganchos ganchos, OpcoesAgente opcoes)
    : ambiente_(ambiente),
      ganchos_(std::move(ganchos)),
      opcoes_(std::move(opcoes)),
      relogio_(ambiente.relogio),
      maquina_(relogio_,
               desktop::FontesSaude{
                   .dirConfig = ambiente.raizes.dirConfig,
                   .browser = [this]() -> std::optional<desktop::InfoBrowser> {
                     auto c = chromium();
                     if (!c) return std::nullopt;
                     return desktop::InfoBrowser{c->PID, c->PlaywrightVersao};
                   },
                   .contextosAtivos = [this]() -> std::int64_t { return canos_.abertos(); },
                   .nomeCofre = [this] { return nomeCofre(); },
               }),
      whatsapp_(ambiente.raizes.dirConfig, ambiente.http),
      canos_(ambiente.laco,
             [&] {
               browser::OpcoesCanos o = opcoes_.canos;
               // The network settings of the HTTP client replace whatever the caller put in the
               // options, so that tunnels and requests share them.
               o.rede = ambiente.http.ambiente();
               return o;
             }()),
      word_([this](std::string m) { return canal_.enviarTextoPeloCanal(std::move(m)); },
            {.dirConfig = ambiente.raizes.dirConfig, .relogio = &relogio_}, ambiente.lancador),
      canal_(ambiente.laco, canal::ServicosCanal{this, this, this}, [&] {
        canal::OpcoesCanal o = opcoes_.canal;
        // A clock given by the caller is kept; only a null one falls back to the environment's.
        if (o.relogio == nullptr) o.relogio = &relogio_;
        o.rede = ambiente.http.ambiente();
        return o;
      }()) {}

Agente::~Agente() {
  whatsapp_.parar();  // a pairing that waits for its code holds a channel request task
  word_.parar();      // its watchers write on canal_, which goes first
  escritor_.request_stop();
  // Not joinable when the writer was never started, and joining such a thread would throw.
  if (escritor_.joinable()) escritor_.join();
}

// One collection feeds both the JSON and the job count, so the two agree.
canal::FigurasSaude Agente::coletarSaude() {
  desktop::Saude saude = maquina_.coletarSaude();
  return canal::FigurasSaude{desktop::paraJson(saude), saude.Jobs24h};
}

std::pair<bool, InstanteCivil> Agente::estaPausado() { return maquina_.estaPausado(); }

bool Agente::registrarJob(const std::string& runId) { return maquina_.ledger().registrar(runId); }

void Agente::marcarJob(const std::string& runId) { maquina_.marcarJob(runId); }

void Agente::marcarGateway(bool online) { maquina_.marcarGateway(online); }

std::optional<std::string> Agente::versaoPlaywright() {
  auto c = chromium();
  if (!c) return std::nullopt;
  return c->PlaywrightVersao;
}

std::string Agente::waEstadoTexto() { return whatsapp_.estadoTexto(); }

std::string Agente::nomeCofre() {
  return std::string(identidade::nomeDoCofre(ambiente_.cofre.emUso()));
}

canal::RespostaPedido Agente::waTratar(std::string_view metodo, std::string_view caminho,
                                       const nlohmann::json* corpo) {
  whatsapp::RespostaWa r = whatsapp_.tratar(metodo, caminho, corpo);
  return canal::RespostaPedido{r.status, std::move(r.corpo)};
}

void Agente::abrirCano(const std::string& gatewayUrl, const std::string& nonce,
                       const canal::AvisarFalhaCano& avisar) {
  // The tunnel gets the browser handle as it stands at this call, absent when no browser runs.
  canos_.abrirCano(gatewayUrl, nonce, chromium(),
                   [&avisar](std::string n, std::string motivo) { avisar(n, motivo); });
}

Resultado<std::string> Agente::lerChave(std::string_view deviceId) {
  return ambiente_.cofre.lerChave(deviceId);
}

void Agente::confirmarAtualizacao(std::string_view versao) {
  if (ganchos_.confirmarAtualizacao) ganchos_.confirmarAtualizacao(versao);
}

void Agente::pararChromium() {
  std::optional<browser::Chromium> c;
  {
    std::lock_guard lk(chromiumMutex_);
    // Emptying the member under the lock makes `chromium()` report absence before the stop begins,
    // and a second call finds nothing to stop. The stop itself runs unlocked, so readers don't
    // wait for it.
    c = std::exchange(chromium_, std::nullopt);
  }
  browser::parar(c);
}

canal::RespostaPedido Agente::wordTratar(std::string_view op, const nlohmann::json* dados) {
  word::RespostaWord r = word_.tratar(op, dados);
  return canal::RespostaPedido{r.status, std::move(r.corpo)};
}

void Agente::wordResultado(const nlohmann::json& mensagem) { word_.resultado(mensagem); }

void Agente::vigiarSinais() {
  if (opcoes_.vigiarSinais) opcoes_.vigiarSinais();
}

const std::filesystem::path& Agente::dirConfig() const { return ambiente_.raizes.dirConfig; }

void Agente::definirChromium(browser::Chromium c) {
  std::lock_guard lk(chromiumMutex_);
  chromium_ = std::move(c);
}

// Returns a copy, which may outlive the browser it describes if another thread stops it meanwhile.
std::optional<browser::Chromium> Agente::chromium() const {
  std::lock_guard lk(chromiumMutex_);
  return chromium_;
}

// The hour counts from this call and isn't added to a pause already running: calls at 14:20 and
// 14:50 ask for 15:20 and then 15:50. The pause is recorded before the gateway hears of it.
void Agente::pausar1h() {
  const InstanteCivil ate = relogio_.agoraCivil() + std::chrono::hours(1);
  maquina_.pausar(ate);
  const std::string texto = rfc3339Local(ate);
  logf("bandeja: PAUSADO ate {} — avisando o gateway", texto);
  nlohmann::ordered_json aviso = nlohmann::ordered_json::object();
  aviso["type"] = "pausa";
  aviso["ate"] = texto;
  canal_.avisarGateway(aviso);
}

void Agente::gravarEstado() {
  desktop::gravarEstadoLocal(ambiente_.raizes.dirConfig, maquina_.gatewayEstaOnline(),
                             maquina_.coletarSaude(), relogio_);
}

void Agente::iniciarEscritorDeEstado() {
  escritor_ = std::jthread([this](std::stop_token parada) {
    Instante proximo = relogio_.agora();
    do {
      gravarEstado();
      // Advances from the previous deadline, not from the end of the write, so the schedule
      // doesn't drift: with a 10 s interval and a 2 s write, the wait is 8 s.
      proximo += opcoes_.intervaloEstado;
    } while (relogio_.dormirAte(parada, proximo));
  });
}

}  // namespace zelto::agente
