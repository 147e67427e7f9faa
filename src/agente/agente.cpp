#include "agente/agente.h"

#include "identidade/cofre.h"
#include <nlohmann/json.hpp>

#include "base/formato.h"
#include "base/log.h"

namespace zelto::agente {

namespace {

std::filesystem::path dirOuPadrao(const std::filesystem::path& d) {
  return d.empty() ? identidade::dirConfig() : d;
}

Relogio& relogioOuReal(Relogio* r) { return r != nullptr ? *r : relogioReal(); }

}  // namespace

Agente::Agente(Ganchos ganchos, OpcoesAgente opcoes)
    : ganchos_(std::move(ganchos)),
      opcoes_(std::move(opcoes)),
      relogio_(relogioOuReal(opcoes_.relogio)),
      maquina_(
          relogio_,
          desktop::FontesSaude{
              .dirConfig = dirOuPadrao(opcoes_.dirConfig),
              .browser = [this]() -> std::optional<desktop::InfoBrowser> {
                auto c = chromium();
                if (!c) return std::nullopt;
                return desktop::InfoBrowser{c->PID, c->PlaywrightVersao};
              },
              .contextosAtivos = [this]() -> std::int64_t {
                return ganchos_.canosAbertos ? ganchos_.canosAbertos() : 0;
              },
              .nomeCofre =
                  [] { return std::string(identidade::nomeDoCofre(identidade::cofreEmUso())); },
          }),
      whatsapp_(dirOuPadrao(opcoes_.dirConfig)),
      word_([this](const nlohmann::ordered_json& m) { return canal_.enviarPeloCanal(m); },
            {.dirConfig = dirOuPadrao(opcoes_.dirConfig), .relogio = &relogio_}),
      canal_(servicos(), [&] {
        canal::OpcoesCanal o = opcoes_.canal;
        if (o.relogio == nullptr) o.relogio = &relogio_;
        return o;
      }()) {}

Agente::~Agente() {
  word_.parar();  // its watchers write on canal_, which goes first
  escritor_.request_stop();
  if (escritor_.joinable()) escritor_.join();
}

canal::ServicosCanal Agente::servicos() {
  canal::ServicosCanal s;
  s.coletarSaude = [this] {
    desktop::Saude saude = maquina_.coletarSaude();
    return canal::FigurasSaude{desktop::paraJson(saude), saude.Jobs24h};
  };
  s.estaPausado = [this] { return maquina_.estaPausado(); };
  s.registrarJob = [this](const std::string& runId) { return maquina_.ledger().registrar(runId); };
  s.marcarJob = [this](const std::string& runId) { maquina_.marcarJob(runId); };
  s.marcarGateway = [this](bool online) { maquina_.marcarGateway(online); };
  s.waTratar = [this](std::string_view metodo, std::string_view caminho,
                      const nlohmann::json* corpo) {
    whatsapp::RespostaWa r = whatsapp_.tratar(metodo, caminho, corpo);
    return canal::RespostaPedido{r.status, std::move(r.corpo)};
  };
  s.waEstadoTexto = [this] { return whatsapp_.estadoTexto(); };
  s.wordTratar = [this](std::string_view op, const nlohmann::json* dados) {
    word::RespostaWord r = word_.tratar(op, dados);
    return canal::RespostaPedido{r.status, std::move(r.corpo)};
  };
  s.wordResultado = [this](const nlohmann::json& m) { word_.resultado(m); };
  if (ganchos_.abrirCano) {
    s.abrirCano = [this](const std::string& gatewayUrl, const std::string& nonce,
                         canal::AvisarFalhaCano avisar) {
      ganchos_.abrirCano(gatewayUrl, nonce, chromium(), std::move(avisar));
    };
  }
  s.versaoPlaywright = [this]() -> std::optional<std::string> {
    auto c = chromium();
    if (!c) return std::nullopt;
    return c->PlaywrightVersao;
  };
  s.confirmarAtualizacao = ganchos_.confirmarAtualizacao;
  s.pararChromium = [this] { browser::parar(chromium()); };
  s.vigiarSinais = opcoes_.vigiarSinais;
  s.lerChave = opcoes_.lerChave;
  return s;
}

void Agente::definirChromium(browser::Chromium c) {
  std::lock_guard lk(chromiumMutex_);
  chromium_ = std::move(c);
}

std::optional<browser::Chromium> Agente::chromium() const {
  std::lock_guard lk(chromiumMutex_);
  return chromium_;
}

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
  desktop::gravarEstadoLocal(dirOuPadrao(opcoes_.dirConfig), maquina_.gatewayEstaOnline(),
                             maquina_.coletarSaude(), relogio_);
}

void Agente::iniciarEscritorDeEstado() {
  escritor_ = std::jthread([this](std::stop_token parada) {
    Instante proximo = relogio_.agora();
    do {
      gravarEstado();
      proximo += opcoes_.intervaloEstado;
    } while (relogio_.dormirAte(parada, proximo));
  });
}

}  // namespace zelto::agente
