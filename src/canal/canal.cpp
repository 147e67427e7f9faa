#include "canal/canal.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "canal/despacho.h"
#include "canal/quadro_grande.h"
#include "identidade/cofre.h"
#include <fmt/format.h>

#include "base/cripto.h"
#include "base/formato.h"
#include "base/log.h"
#include "base/versao.h"
#include "rede/websocket.h"

namespace zelto::canal {

namespace {

// What ends every session, in this order however it ends: the health tasks are told to stop,
// the connection is no longer the current one, and the network connection is closed (no close
// frame). The health tasks are joined last.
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

// Once welcomed, the session reads on the network loop and handles there the messages that only
// queue work (a ping's pong, requests handed to the pool), so the common round trip never leaves
// the loop. A message that may wait (a tunnel's dial, the ledger's file) is handed to the
// session's own thread, and the next read is armed only once it is handled: messages keep their
// order, the dispatcher is used by one thread at a time, and at most one frame waits.
class LeitorDaSessao : public std::enable_shared_from_this<LeitorDaSessao> {
 public:
  LeitorDaSessao(std::shared_ptr<rede::ConexaoWs> conexao, Despachante& despachante,
                 std::uint64_t limiteDocumento)
      : conexao_(std::move(conexao)),
        despachante_(despachante),
        limiteDocumento_(limiteDocumento) {}

  // Returns the error that ended the session once no handler of the loop can touch the
  // dispatcher any more.
  static Erro rodar(std::shared_ptr<rede::ConexaoWs> conexao, Despachante& despachante,
                    std::uint64_t limiteDocumento) {
    auto leitor =
        std::make_shared<LeitorDaSessao>(std::move(conexao), despachante, limiteDocumento);
    leitor->armar();
    for (;;) {
      std::unique_lock lk(leitor->mu_);
      leitor->cv_.wait(lk, [&] { return leitor->fim_ || leitor->aguardando_; });
      if (leitor->fim_) return *leitor->fim_;
      nlohmann::json m = std::move(*leitor->aguardando_);
      leitor->aguardando_.reset();
      std::string quadro = std::move(leitor->quadroAguardando_);
      lk.unlock();
      if (auto r = despachante.tratarMensagem(std::move(m), quadro); !r) return r.error();
      leitor->armar();
    }
  }

 private:
  void armar() {
    conexao_->lerAssinc(
        [self = shared_from_this()](Resultado<rede::Mensagem> r) { self->chegou(std::move(r)); });
  }

  void chegou(Resultado<rede::Mensagem> quadro) {
    if (!quadro) return terminar(Erro::envolver("canal fechado", quadro.error()));
    if (quadro->excedida) {
      despachante_.tratarExcedida(quadro->dados, quadro->tamanho, limiteDocumento_);
      return armar();
    }
    if (despachante_.tratarPingDireto(quadro->dados)) return armar();
    auto m = decodificarQuadro(quadro->dados);
    if (!m) return terminar(Erro::envolver("canal fechado", m.error()));
    if (Despachante::podeEsperar(*m)) {
      std::lock_guard lk(mu_);
      aguardando_ = std::move(*m);
      quadroAguardando_ = std::move(quadro->dados);
      cv_.notify_one();
      return;
    }
    if (auto r = despachante_.tratarMensagem(std::move(*m), quadro->dados); !r) {
      return terminar(r.error());
    }
    armar();
  }

  void terminar(Erro e) {
    std::lock_guard lk(mu_);
    fim_ = std::move(e);
    cv_.notify_one();
  }

  std::shared_ptr<rede::ConexaoWs> conexao_;
  Despachante& despachante_;
  const std::uint64_t limiteDocumento_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Erro> fim_;                   // under mu_
  std::optional<nlohmann::json> aguardando_;  // under mu_
  std::string quadroAguardando_;              // under mu_
};

// A key that is there but unusable is worth a retry, unlike one the vault cannot give.
Erro erroDaChave(const Erro& e) {
  switch (e.tipo()) {
    case Tipo::NaoEncontrado:
      return Erro("chave do cofre ilegivel", Tipo::Temporario);
    case Tipo::Recusado:
      return Erro("chave do cofre nao e ECDSA", Tipo::Temporario);
    default:
      return Erro(e.mensagem(), Tipo::Temporario);
  }
}

MaquinaDoCanal& maquinaPadrao() {
  static MaquinaDoCanal padrao;  // no state: the defaults only
  return padrao;
}
PedidosDoCanal& pedidosPadrao() {
  static PedidosDoCanal padrao;
  return padrao;
}
VidaDoCanal& vidaPadrao() {
  static VidaDoCanal padrao;
  return padrao;
}

}  // namespace

RespostaPedido PedidosDoCanal::waTratar(std::string_view, std::string_view, const nlohmann::json*) {
  return RespostaPedido{503, nlohmann::json{{"message", "whatsapp indisponivel"}}};
}

RespostaPedido PedidosDoCanal::wordTratar(std::string_view, const nlohmann::json*) {
  return RespostaPedido{503, nlohmann::json{{"message", "word indisponivel"}}};
}

void PedidosDoCanal::abrirCano(const std::string&, const std::string& nonce,
                               const AvisarFalhaCano& avisar) {
  avisar(nonce, std::string(kSemChromium));
}

std::string MaquinaDoCanal::nomeCofre() {
  return std::string(identidade::nomeDoCofre(identidade::ModoCofre::Nenhum));
}

Resultado<std::string> VidaDoCanal::lerChave(std::string_view) {
  return falha("sem cofre", Tipo::NaoEncontrado);
}

Canal::Canal(rede::LacoRede& laco, ServicosCanal servicos, OpcoesCanal opcoes)
    : servicos_{servicos.maquina != nullptr ? servicos.maquina : &maquinaPadrao(),
                servicos.pedidos != nullptr ? servicos.pedidos : &pedidosPadrao(),
                servicos.vida != nullptr ? servicos.vida : &vidaPadrao()},
      opcoes_(opcoes),
      laco_(laco),
      pedidos_(opcoes.fiosPedidos, opcoes.filaPedidos) {}

Canal::~Canal() = default;

Relogio& Canal::relogio() const { return relogioOuReal(opcoes_.relogio); }

Erro Canal::rodar(const identidade::Config& cfg, const std::string& opOffice) {
  auto pem = servicos_.vida->lerChave(cfg.DeviceID);
  if (!pem && pem.error().tem(Tipo::Temporario)) {
    // A keyring left locked, or waiting on its unlock prompt, is not a lost key: asked once per
    // run of such failures, then retried like any dropped session.
    if (!pediuDesbloqueio_.exchange(true)) {
      logar(
          "cofre bloqueado: desbloqueie o chaveiro da sessao (gnome-keyring/KWallet) para o agente "
          "ler a chave deste dispositivo; ele volta ao ar sozinho assim que conseguir");
    }
    return Erro::envolver("ler chave do cofre", pem.error(), Tipo::Temporario);
  }
  if (!pem) return Erro::envolver("ler chave do cofre", pem.error(), Tipo::NaoEncontrado);
  pediuDesbloqueio_ = false;
  auto chave = cripto::ChaveEc::lerPem(*pem);
  cripto::limparSegredo(*pem);  // the parsed key is all the session needs from here on
  if (!chave) return erroDaChave(chave.error());

  const std::string endereco = semBarraFinal(cfg.GatewayURL) + std::string(kCaminhoCanal);
  logf("conectando ao gateway {} (device={} office={})", paraLog(endereco), paraLog(cfg.DeviceID),
       paraLog(cfg.OfficeKey));
  rede::OpcoesWs ow;
  ow.rede = opcoes_.rede;
  ow.limiteHandshake = opcoes_.limiteHandshake;
  ow.limiteEscrita = opcoes_.limiteEscrita;
  ow.limiteSilencio = opcoes_.limiteSilencio;
  ow.limiteMensagem = opcoes_.limiteMensagem;
  // Judged on the network loop, from values only: the connection may outlive this object.
  ow.limitePeloInicio = [comum = opcoes_.limiteMensagem, documento = opcoes_.limiteDocumento,
                         word = servicos_.pedidos->atendeWord()](std::string_view inicio) {
    const CabecaMensagem cab = lerCabeca(inicio);
    const bool pedido = cab.opId && (cab.tipo == "wa.req" || (word && cab.tipo == "word.req"));
    if (!pedido) return rede::LimiteMensagem{comum, false};
    return rede::LimiteMensagem{documento, true};
  };
  auto discagem = rede::ConexaoWs::discar(laco_, endereco, ow);
  if (!discagem) {
    // Refused or not, a failed dial is retried: only the gateway's "erro" refuses the device.
    const rede::FalhaDiscagem& f = discagem.error();
    if (f.statusHttp != 0) {
      return Erro(fmt::format("dial {}: {} (HTTP {})", endereco, f.erro.mensagem(), f.statusHttp),
                  Tipo::Temporario);
    }
    return Erro::envolver(fmt::format("dial {}", endereco), f.erro, Tipo::Temporario);
  }
  std::shared_ptr<rede::ConexaoWs> conexao(std::move(*discagem));
  FimDeSessao fim(*this, conexao);
  registrarCanal(conexao);
  // Request tasks keep this session's send: once it ends, their replies fail on its closed
  // connection and are never sent on a later session. A send only queues the message.
  Envio enviar = [conexao](std::string_view texto) {
    return conexao->enviar(std::string(texto), false);
  };

  nlohmann::ordered_json hello = nlohmann::ordered_json::object();
  hello["type"] = "hello";
  hello["deviceId"] = cfg.DeviceID;
  hello["certPem"] = cfg.CertPEM;
  hello["agentVersion"] = kVersao;
  hello["caps"] =
      identidade::capacidades(servicos_.maquina->versaoPlaywright(),
                              servicos_.maquina->waEstadoTexto(), servicos_.maquina->nomeCofre());
  if (auto w = enviar(jsonCompacto(hello)); !w) {
    return w.error();
  }
  const auto prazoBemvindo = std::chrono::steady_clock::now() + opcoes_.limiteBemvindo;
  logf("hello enviado (agentVersion={})", kVersao);
  servicos_.vida->vigiarSinais();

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
  sessao.emTarefa = [this](std::function<void()> f) { return pedidos_.tentar(std::move(f)); };
  Despachante despachante(servicos_, std::move(sessao));

  // The handshake is read here, against the welcome's deadline.
  while (!despachante.bemvindoRecebido()) {
    const auto resta = std::chrono::ceil<std::chrono::milliseconds>(
        prazoBemvindo - std::chrono::steady_clock::now());
    auto quadro = conexao->ler(std::max(resta, std::chrono::milliseconds(0)));
    if (!quadro && std::chrono::steady_clock::now() >= prazoBemvindo) {
      return Erro::envolver("canal fechado",
                            Erro(fmt::format("nenhum bemvindo do gateway em {} depois do hello",
                                             duracaoCurta(opcoes_.limiteBemvindo)),
                                 Tipo::Temporario));
    }
    if (!quadro) return Erro::envolver("canal fechado", quadro.error());
    if (quadro->excedida) {
      despachante.tratarExcedida(quadro->dados, quadro->tamanho, opcoes_.limiteDocumento);
      continue;
    }
    auto m = decodificarQuadro(quadro->dados);
    if (!m) return Erro::envolver("canal fechado", m.error());
    if (auto r = despachante.tratarMensagem(std::move(*m), quadro->dados); !r) return r.error();
  }
  return LeitorDaSessao::rodar(conexao, despachante, opcoes_.limiteDocumento);
}

void Canal::lacoSaude(std::stop_token parada, const Envio& enviar) {
  const Duracao periodo = opcoes_.intervaloSaude;
  Instante proximo = relogio().agora() + periodo;
  while (relogio().dormirAte(parada, proximo)) {
    (void)enviar(mensagemSaude(*servicos_.maquina));
    proximo += periodo;
    // After a write that blocked for several periods, go on from now instead of catching up.
    if (const Instante agora = relogio().agora(); proximo <= agora) proximo = agora + periodo;
  }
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
  return enviarTextoPeloCanal(jsonCompacto(mensagem));
}

Resultado<> Canal::enviarTextoPeloCanal(std::string mensagem) {
  std::shared_ptr<rede::ConexaoWs> c;
  {
    std::lock_guard lk(canalMutex_);
    c = canalAtual_;
  }
  if (!c) return falha(std::string(kSemCanal), Tipo::Temporario);
  return c->enviar(std::move(mensagem), false);
}

void Canal::avisarGateway(const nlohmann::ordered_json& mensagem) {
  (void)enviarPeloCanal(mensagem);
}

void Canal::fecharCanalEChromium() {
  servicos_.vida->pararChromium();
  std::shared_ptr<rede::ConexaoWs> c;
  {
    std::lock_guard lk(canalMutex_);
    c = canalAtual_;
  }
  if (c) c->fechar();
}

}  // namespace zelto::canal
