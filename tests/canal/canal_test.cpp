// Control channel sessions against the in-process reference gateway: the handshake it verifies,
// health reports, requests and replies, refusals, broken frames, reconnection under the
// supervisor, and concurrent writers. Periods run on fake clocks.

#include "canal/canal.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agente/supervisor.h"
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/log.h"
#include "fakes/dispositivo_referencia.h"
#include "fakes/esperar.h"
#include "fakes/log_capturado.h"
#include "fakes/relogio_falso.h"
#include "fakes/servicos_canal.h"
#include "fakes/temporario.h"
#include "rede/websocket.h"
#include "referencia/referencia.h"

namespace zelto::canal {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class CanalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    referencia::Opcoes o;
    o.dados = dir_ / "dados";
    o.limiteHandshake = 5s;
    o.limiteResposta = 5s;
    auto r = teste::iniciarReferenciaPareada(o);
    ASSERT_TRUE(r) << r.error().mensagem();
    ref_ = std::move(r->ref);
    disp_ = std::move(r->disp);

    servicos_.fn.lerChave = [this](std::string_view) -> Resultado<std::string> {
      return disp_.chavePem;
    };
    servicos_.fn.registrarJob = [this](const std::string& runId) {
      std::lock_guard lk(mu_);
      return vistos_.insert(runId).second;
    };
    servicos_.fn.marcarGateway = [this](bool b) {
      std::lock_guard lk(mu_);
      online_.push_back(b);
    };
    servicos_.fn.pararChromium = [this] { ++chromiumParado_; };
    servicos_.fn.coletarSaude = [this] {
      nlohmann::ordered_json s;
      s["agentVersion"] = "0.8.0";
      s["coleta"] = ++coletas_;
      return FigurasSaude{s, 0};
    };
  }

  void TearDown() override {
    if (canal_) canal_->fecharCanalEChromium();
    if (sessao_.valid()) sessao_.wait();
    canal_.reset();
    ref_.reset();
  }

  Canal& novoCanal(OpcoesCanal o = {}) {
    canal_ = std::make_unique<Canal>(laco_, servicos_.interfaces(), o);
    return *canal_;
  }
  // One session on a thread of its own; its end lands in sessao_.
  void iniciarSessao(std::string opOffice = "") {
    sessao_ = std::async(std::launch::async,
                         [this, op = std::move(opOffice)] { return canal_->rodar(disp_.cfg, op); });
  }
  Erro fimDaSessao() {
    EXPECT_EQ(sessao_.wait_for(10s), std::future_status::ready);
    return sessao_.get();
  }

  bool online() {
    auto ds = ref_->dispositivos();
    return ds && !ds->empty() && (*ds)[0].online;
  }
  std::vector<json> recebidas(const std::string& tipo) {
    return teste::mensagensDoTipo(*ref_, disp_.cfg.DeviceID, tipo);
  }
  bool logou(const std::string& linha) { return log_.logou(linha); }
  bool logouComeco(const std::string& comeco) { return log_.logouComeco(comeco); }
  std::vector<bool> marcacoes() {
    std::lock_guard lk(mu_);
    return online_;
  }
  std::string enderecoCanal() const { return ref_->urlGateway() + "/vidudo/ws"; }

  teste::DiretorioTemporario tmp_;
  std::filesystem::path dir_ = tmp_.raiz();
  std::unique_ptr<referencia::Referencia> ref_;
  teste::DispositivoPareado disp_;
  teste::ServicosDeTeste servicos_;
  std::mutex mu_;
  teste::LogCapturado log_;
  std::set<std::string> vistos_;  // protegido por mu_
  std::vector<bool> online_;      // protegido por mu_
  std::atomic<int> chromiumParado_{0};
  std::atomic<int> coletas_{0};
  rede::LacoRede laco_;
  std::unique_ptr<Canal> canal_;
  std::future<Erro> sessao_;
};

TEST_F(CanalTest, HandshakeAceitoSaudeLogoEACadaPeriodoEFimPeloFechamento) {
  teste::RelogioFalso relogio;
  Canal& canal = novoCanal({.relogio = &relogio});
  disp_.cfg.GatewayURL += "//";  // trailing slashes give exactly one before vidudo/ws
  iniciarSessao();
  ASSERT_TRUE(teste::esperarAte([&] { return recebidas("health").size() == 1; }));
  EXPECT_TRUE(online());
  EXPECT_EQ(marcacoes(), std::vector<bool>{true});
  EXPECT_TRUE(canal.temCanal());

  auto hello = recebidas("hello");
  ASSERT_EQ(hello.size(), 1u);
  EXPECT_EQ(hello[0]["deviceId"], disp_.cfg.DeviceID);
  EXPECT_EQ(hello[0]["certPem"], disp_.cfg.CertPEM);
  EXPECT_EQ(hello[0]["agentVersion"], "0.8.0");
  EXPECT_EQ(hello[0]["caps"]["vidudo"], "0.8.0");
  EXPECT_EQ(recebidas("desafio_resposta").size(), 1u);
  const json saude = recebidas("health")[0]["health"];
  EXPECT_EQ(saude["caps"]["so"], "linux");
  EXPECT_EQ(saude["jobs24h"], 0);
  EXPECT_EQ(saude["saude"]["coleta"], 1);

  EXPECT_TRUE(logou(fmt::format("conectando ao gateway {} (device={} office=esc-1)",
                                enderecoCanal(), disp_.cfg.DeviceID)));
  EXPECT_TRUE(logou("hello enviado (agentVersion=0.8.0)"));
  EXPECT_TRUE(logou("desafio recebido (32 bytes) — assinado com a chave do cofre"));
  EXPECT_TRUE(
      logouComeco(fmt::format("HANDSHAKE OK — deviceId={} officeKey=esc-1 role=estacao "
                              "servidorEm=20",
                              disp_.cfg.DeviceID)));

  // The health task: one report per period, the first one period after the welcome.
  for (std::size_t n = 2; n <= 3; ++n) {
    ASSERT_TRUE(relogio.esperarDormentes(1));
    relogio.avancar(30s);
    ASSERT_TRUE(teste::esperarAte([&] { return recebidas("health").size() == n; })) << n;
  }

  // Other parts write on the current connection.
  ASSERT_TRUE(canal.enviarPeloCanal({{"type", "word.salvo"}, {"opId", "s1"}}));
  canal.avisarGateway({{"type", "pausa"}, {"ate", "2026-01-01T10:00:00-03:00"}});
  ASSERT_TRUE(teste::esperarAte([&] { return recebidas("pausa").size() == 1; }));
  EXPECT_EQ(recebidas("word.salvo").size(), 1u);

  canal.fecharCanalEChromium();
  const Erro fim = fimDaSessao();
  EXPECT_TRUE(fim.mensagem().starts_with("canal fechado: ")) << fim.mensagem();
  EXPECT_EQ(chromiumParado_.load(), 1);
  EXPECT_FALSE(canal.temCanal());
  EXPECT_EQ(relogio.dormentes(), 0);  // the health task ended with the session
  auto semCanal = canal.enviarPeloCanal({{"type", "word.salvo"}});
  ASSERT_FALSE(semCanal);
  EXPECT_EQ(semCanal.error().mensagem(), "sem canal com o servidor");
  canal.avisarGateway({{"type", "pausa"}});  // dropped
}

TEST_F(CanalTest, PedidosAntesDoBemvindoSaoAtendidos) {
  // The welcome is held back; the gateway already routes requests to the device meanwhile.
  ref_->atrasarProximoEnvio("bemvindo", 60s);
  novoCanal();
  iniciarSessao();
  ASSERT_TRUE(teste::esperarAte([&] { return online(); }));
  // The reference matches the pong by its 13-digit millisecond "t".
  auto pong = ref_->ping(disp_.cfg.DeviceID);
  ASSERT_TRUE(pong) << pong.error().mensagem();
  EXPECT_GT((*pong)["t"].get<std::int64_t>(), 999999999999);
  auto job = ref_->enviarJob(disp_.cfg.DeviceID, "run-1");
  ASSERT_TRUE(job) << job.error().mensagem();
  EXPECT_EQ((*job)["aceito"], true);
  EXPECT_EQ((*job)["motivo"], "");
  auto repetido = ref_->enviarJob(disp_.cfg.DeviceID, "run-1");
  ASSERT_TRUE(repetido);
  EXPECT_EQ((*repetido)["aceito"], false);
  EXPECT_EQ((*repetido)["motivo"], "runId ja executado nesta maquina");
  EXPECT_TRUE(marcacoes().empty());
  EXPECT_TRUE(recebidas("health").empty());
}

TEST_F(CanalTest, ErroComStatusSegueSemStatusParaOAgente) {
  novoCanal();
  iniciarSessao("esc-2");  // the probe for another office is refused with a status
  ASSERT_TRUE(teste::esperarAte([&] {
    return logou(
        R"(ERRO DO GATEWAY: {"motivo":"escritorio diferente do certificado","op":"artefato.solicitar","opId":"g1-cross-office","status":403,"type":"erro"})");
  }));
  EXPECT_TRUE(logou("pedindo operacao no escritorio esc-2 (o certificado deste agente diz esc-1)"));
  ASSERT_TRUE(ref_->enviarMensagem(disp_.cfg.DeviceID,
                                   {{"type", "erro"}, {"status", "qualquer"}, {"motivo", "x"}}));
  EXPECT_TRUE(ref_->ping(disp_.cfg.DeviceID));  // the session goes on
  canal_->fecharCanalEChromium();
  (void)fimDaSessao();

  iniciarSessao("esc-1");
  ASSERT_TRUE(teste::esperarAte([&] {
    return logou("OPERACAO ACEITA: op=artefato.solicitar opId=g1-cross-office officeKey=esc-1");
  }));
  canal_->fecharCanalEChromium();
  (void)fimDaSessao();

  // Without a status the session ends, and the supervisor stops the agent with it.
  ref_->recusarProximoHandshake("manutencao");
  std::atomic<bool> emAtualizacao{false};
  const Erro fatal = agente::supervisionar([&] { return canal_->rodar(disp_.cfg, ""); },
                                           relogioReal(), emAtualizacao, [](bool) {});
  EXPECT_EQ(fatal.mensagem(), "vidudo parou: handshake recusado: manutencao");
  EXPECT_TRUE(logou(R"(ERRO DO GATEWAY: {"motivo":"manutencao","type":"erro"})"));
  EXPECT_FALSE(canal_->temCanal());
}

TEST_F(CanalTest, UpgradeRecusadoEQuadroQuebradoReconectamSemCanalNoIntervalo) {
  teste::RelogioFalso relogioSupervisor;
  Canal& canal = novoCanal();
  std::atomic<bool> emAtualizacao{false};
  ref_->recusarProximoUpgrade(403, R"({"erro":"proibido"})");
  std::atomic<bool> terminou{false};
  std::jthread supervisor([&](std::stop_token parada) {
    (void)agente::supervisionar([&] { return canal.rodar(disp_.cfg, ""); }, relogioSupervisor,
                                emAtualizacao, servicos_.fn.marcarGateway, {}, parada);
    terminou = true;
  });
  // However the test ends: stop the supervisor and close whichever session is running.
  struct Parar {
    std::jthread& t;
    Canal& c;
    std::atomic<bool>& terminou;
    ~Parar() {
      t.request_stop();
      while (!terminou) {
        c.fecharCanalEChromium();
        std::this_thread::sleep_for(2ms);
      }
    }
  } parar{supervisor, canal, terminou};

  ASSERT_TRUE(relogioSupervisor.esperarDormentes(1));
  EXPECT_TRUE(logou(fmt::format(
      "canal caiu: dial {}: upgrade websocket recusado pelo servidor (HTTP 403) — reconectando "
      "em 2s",
      enderecoCanal())));
  relogioSupervisor.avancar(2s);
  ASSERT_TRUE(teste::esperarAte([&] { return online() && canal.temCanal(); }));

  ASSERT_TRUE(ref_->enviarFrameBruto(disp_.cfg.DeviceID, "isto nao e JSON"));
  ASSERT_TRUE(relogioSupervisor.esperarDormentes(1));
  EXPECT_TRUE(logouComeco("canal caiu: canal fechado: mensagem nao e JSON: "));
  // Between sessions nothing can be sent, and notices are dropped.
  auto semCanal = canal.enviarPeloCanal({{"type", "word.salvo"}});
  ASSERT_FALSE(semCanal);
  EXPECT_EQ(semCanal.error().mensagem(), "sem canal com o servidor");
  EXPECT_EQ(marcacoes().back(), false);
  relogioSupervisor.avancar(4s);  // quick failures double the wait
  ASSERT_TRUE(teste::esperarAte([&] { return recebidas("health").size() == 2; }));

  // A binary frame that holds a JSON object is read like a text frame.
  ASSERT_TRUE(ref_->enviarFrameBruto(disp_.cfg.DeviceID, R"({"type":"ping","t":5})", true));
  ASSERT_TRUE(teste::esperarAte([&] { return recebidas("pong").size() == 1; }));
  EXPECT_EQ(recebidas("pong")[0]["t"], 5);
}

TEST_F(CanalTest, ChaveDoCofreQueNaoServe) {
  // PKCS#8 of an Ed25519 key: a private key, but not ECDSA.
  const std::string ed25519 =
      "-----BEGIN PRIVATE KEY-----\n"
      "MC4CAQAwBQYDK2VwBCIEIBERERERERERERERERERERERERERERERERERERERERER\n"
      "-----END PRIVATE KEY-----\n";
  struct Caso {
    const char* nome;
    Resultado<std::string> pem;
    std::string esperado;  // prefix
  } casos[] = {
      {"cofre falhou", falha("item nao encontrado", Tipo::NaoEncontrado),
       "ler chave do cofre: item nao encontrado"},
      {"sem bloco PEM", std::string("nada aqui"), "chave do cofre ilegivel"},
      {"nao e ECDSA", ed25519, "chave do cofre nao e ECDSA"},
  };
  for (Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    servicos_.fn.lerChave = [&](std::string_view) { return c.pem; };
    Canal& canal = novoCanal();
    const Erro e = canal.rodar(disp_.cfg, "");
    EXPECT_EQ(e.mensagem(), c.esperado);
  }
  EXPECT_TRUE(recebidas("hello").empty());  // nothing was dialled
}

TEST_F(CanalTest, PedidosWaSimultaneosNaoSeMisturamNoFio) {
  // Big answers make each write long, so an unguarded writer would interleave frames.
  servicos_.fn.waTratar = [](std::string_view, std::string_view caminho, const json*) {
    return RespostaPedido{200, json{{"caminho", caminho}, {"enchimento", std::string(64000, 'x')}}};
  };
  novoCanal();
  iniciarSessao();
  ASSERT_TRUE(teste::esperarAte([&] { return online(); }));
  constexpr int kPedidos = 40;
  std::vector<std::string> erros(kPedidos);
  {
    std::vector<std::jthread> operadores;
    for (int i = 0; i < kPedidos; ++i) {
      operadores.emplace_back([&, i] {
        const std::string caminho = fmt::format("message/sendText/c{}", i);
        auto r = ref_->enviarWa(disp_.cfg.DeviceID, "POST", caminho, json::object());
        if (!r) {
          erros[i] = r.error().mensagem();
        } else if ((*r)["body"]["caminho"] != caminho || (*r)["status"] != 200) {
          erros[i] = r->dump().substr(0, 200);
        }
      });
    }
  }
  for (int i = 0; i < kPedidos; ++i) EXPECT_EQ(erros[i], "") << i;
  EXPECT_EQ(recebidas("wa.res").size(), static_cast<std::size_t>(kPedidos));
}

TEST_F(CanalTest, RespostaDeTarefaDeSessaoEncerradaNaoVaiParaAProxima) {
  std::mutex mu;
  std::condition_variable cv;
  bool entrou = false, liberado = false;
  servicos_.fn.waTratar = [&](std::string_view, std::string_view, const json*) {
    std::unique_lock lk(mu);
    entrou = true;
    cv.notify_all();
    cv.wait(lk, [&] { return liberado; });
    return RespostaPedido{200, json::object()};
  };
  Canal& canal = novoCanal();
  iniciarSessao();
  ASSERT_TRUE(teste::esperarAte([&] { return online(); }));
  ASSERT_TRUE(ref_->enviarMensagem(disp_.cfg.DeviceID,
                                   {{"type", "wa.req"}, {"opId", "lento-1"}, {"caminho", "x"}}));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return entrou; }));
  }
  ASSERT_TRUE(ref_->fecharSessao(disp_.cfg.DeviceID));
  (void)fimDaSessao();
  iniciarSessao();
  ASSERT_TRUE(teste::esperarAte([&] { return recebidas("health").size() == 2; }));
  {
    std::lock_guard lk(mu);
    liberado = true;
  }
  cv.notify_all();
  ASSERT_TRUE(teste::esperarAte([&] { return canal.tarefasEmAndamento() == 0; }));
  EXPECT_TRUE(logou("[WA] <nil> x -> 200"));
  EXPECT_TRUE(ref_->ping(disp_.cfg.DeviceID));  // the new session still answers
  EXPECT_TRUE(recebidas("wa.res").empty());
}

}  // namespace
}  // namespace zelto::canal
