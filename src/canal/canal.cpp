#include "canal/canal.h"

#include <thread>
#include <vector>

#include "canal/despacho.h"
#include "identidade/cofre.h"
#include <fmt/format.h>

#include "base/cripto.h"
#include "base/log.h"
#include "base/versao.h"
#include "rede/websocket.h"

namespace zelto::canal {

namespace {

std::string semBarrasNoFim(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// What ends every session, in this order however it ends: the health tasks are told to stop,
// the connection is no longer the current one, and the network connection is closed (no close
// frame). The health tasks are joined last, as one may be blocked in a write until the close.
class FimDeSessao {
 public:
  FimDeSessao(Canal& canal, std::shared_ptr<rede::ConexaoWs> conexao)
      : canal_(canal), conexao_(std::move(conexao)) {}
  ~FimDeSessao() {
    pararHealth_.request_stop();
    canal_.registrarCanal(nullptr);
    conexao_->fechar();
    saudes_.clear();
  }
  FimDeSessao(const FimDeSessao&) = delete;
  FimDeSessao& operator=(const FimDeSessao&) = delete;

  std::stop_token pararHealth() const { return pararHealth_.get_token(); }
  void adicionar(std::jthread t) { saudes_.push_back(std::move(t)); }

 private:
  Canal& canal_;
  std::shared_ptr<rede::ConexaoWs> conexao_;
  std::stop_source pararHealth_;
  std::vector<std::jthread> saudes_;  // the reader's only
};

Erro erroDaChave(const Erro& e) {
  switch (e.tipo()) {
    case Tipo::NaoEncontrado:
      return Erro("chave do cofre ilegivel");
    case Tipo::Recusado:
      return Erro("chave do cofre nao e ECDSA");
    default:
      return e;
  }
}

}  // namespace

Canal::Canal(ServicosCanal servicos, OpcoesCanal opcoes)
    : servicos_(std::move(servicos)), opcoes_(opcoes) {}

Canal::~Canal() = default;

Relogio& Canal::relogio() const {
  return opcoes_.relogio != nullptr ? *opcoes_.relogio : relogioReal();
}

Erro Canal::rodar(const identidade::Config& cfg, const std::string& opOffice) {
  auto pem =
      servicos_.lerChave ? servicos_.lerChave(cfg.DeviceID) : identidade::lerChave(cfg.DeviceID);
  if (!pem) return Erro::envolver("ler chave do cofre", pem.error());
  auto chave = cripto::ChaveEc::lerPem(*pem);
  if (!chave) return erroDaChave(chave.error());

  const std::string endereco = semBarrasNoFim(cfg.GatewayURL) + std::string(kCaminhoCanal);
  logf("conectando ao gateway {} (device={} office={})", endereco, cfg.DeviceID, cfg.OfficeKey);
  rede::OpcoesWs ow;
  ow.limiteHandshake = opcoes_.limiteHandshake;
  auto discagem = rede::ConexaoWs::discar(endereco, ow);
  if (!discagem) {
    const rede::FalhaDiscagem& f = discagem.error();
    if (f.statusHttp != 0) {
      return Erro(fmt::format("dial {}: {} (HTTP {})", endereco, f.erro.mensagem(), f.statusHttp),
                  f.erro.tipo());
    }
    return Erro::envolver(fmt::format("dial {}", endereco), f.erro);
  }
  std::shared_ptr<rede::ConexaoWs> conexao(std::move(*discagem));
  FimDeSessao fim(*this, conexao);
  registrarCanal(conexao);
  // Request tasks keep this session's send: once it ends, their replies fail on its closed
  // connection and are never sent on a later session.
  Envio enviar = [this, conexao](std::string_view texto) { return escrever(*conexao, texto); };

  nlohmann::ordered_json hello = nlohmann::ordered_json::object();
  hello["type"] = "hello";
  hello["deviceId"] = cfg.DeviceID;
  hello["certPem"] = cfg.CertPEM;
  hello["agentVersion"] = kVersao;
  hello["caps"] = identidade::capacidades(
      servicos_.versaoPlaywright ? servicos_.versaoPlaywright() : std::nullopt,
      servicos_.waEstadoTexto ? servicos_.waEstadoTexto() : "close");
  if (auto w = enviar(hello.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
      !w) {
    return w.error();
  }
  logf("hello enviado (agentVersion={})", kVersao);
  if (servicos_.vigiarSinais) servicos_.vigiarSinais();

  SessaoCanal sessao;
  sessao.gatewayUrl = cfg.GatewayURL;
  sessao.officeKey = cfg.OfficeKey;
  sessao.opOffice = opOffice;
  sessao.chave = &*chave;
  sessao.enviar = enviar;
  sessao.iniciarSaude = [this, &fim, enviar] {
    fim.adicionar(std::jthread([this, parada = fim.pararHealth(), enviar](std::stop_token) {
      lacoSaude(parada, enviar);
    }));
  };
  sessao.emTarefa = [this](std::function<void()> f) {
    tarefas_.iniciar([f = std::move(f)](std::stop_token) { f(); });
  };
  Despachante despachante(servicos_, std::move(sessao));

  for (;;) {
    auto quadro = conexao->ler();
    if (!quadro) return Erro::envolver("canal fechado", quadro.error());
    if (auto r = despachante.tratarQuadro(quadro->dados); !r) return r.error();
  }
}

void Canal::lacoSaude(std::stop_token parada, const Envio& enviar) {
  const Duracao periodo = opcoes_.intervaloSaude;
  Instante proximo = relogio().agora() + periodo;
  while (relogio().dormirAte(parada, proximo)) {
    (void)enviar(mensagemSaude(servicos_));
    proximo += periodo;
    // After a write that blocked for several periods, go on from now instead of catching up.
    if (const Instante agora = relogio().agora(); proximo <= agora) proximo = agora + periodo;
  }
}

Resultado<> Canal::escrever(rede::ConexaoWs& c, std::string_view texto) {
  std::lock_guard lk(escritaCanal_);
  return c.escrever(texto, false);
}

void Canal::registrarCanal(std::shared_ptr<rede::ConexaoWs> conexao) {
  std::lock_guard lk(canalMutex_);
  canalAtual_ = std::move(conexao);
}

bool Canal::temCanal() const {
  std::lock_guard lk(canalMutex_);
  return canalAtual_ != nullptr;
}

Resultado<> Canal::enviarPeloCanal(const nlohmann::ordered_json& mensagem) {
  std::shared_ptr<rede::ConexaoWs> c;
  {
    std::lock_guard lk(canalMutex_);
    c = canalAtual_;
  }
  if (!c) return falha(std::string(kSemCanal), Tipo::Temporario);
  return escrever(*c,
                  mensagem.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void Canal::avisarGateway(const nlohmann::ordered_json& mensagem) {
  (void)enviarPeloCanal(mensagem);
}

void Canal::fecharCanalEChromium() {
  if (servicos_.pararChromium) servicos_.pararChromium();
  std::shared_ptr<rede::ConexaoWs> c;
  {
    std::lock_guard lk(canalMutex_);
    c = canalAtual_;
  }
  if (c) c->fechar();
}

}  // namespace zelto::canal
