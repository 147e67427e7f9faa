// The serving agent's wiring, in process against the reference service: WhatsApp routing over the
// channel, the tray's pause and its notice, job notes through the real ledger, health figures and
// the local state file, a document session. Time runs on a fake clock.

#include "agente/agente.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agente/supervisor.h"
#include "identidade/cofre.h"
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/arquivo.h"
#include "base/formato.h"
#include "base/log.h"
#include "desktop/estado_local.h"
#include "fakes/cliente_http.h"
#include "fakes/dispositivo_referencia.h"
#include "fakes/esperar.h"
#include "fakes/log_capturado.h"
#include "fakes/relogio_falso.h"
#include "fakes/temporario.h"
#include "referencia/referencia.h"

namespace zelto::agente {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class AgenteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "config");
    referencia::Opcoes o;
    o.dados = dir_ / "dados";
    o.limiteResposta = 5s;
    auto r = teste::iniciarReferenciaPareada(o, "esc-7");
    ASSERT_TRUE(r) << r.error().mensagem();
    ref_ = std::move(r->ref);
    disp_ = std::move(r->disp);

    cofre_.emplace(dir_ / "cofre");
    ASSERT_TRUE(cofre_->guardarChave(disp_.cfg.DeviceID, disp_.chavePem));
    criarAgente(*cofre_);
  }

  // The agent in an environment of the test's own: its folder, clock, loop and `cofre`.
  void criarAgente(identidade::Cofre& cofre) {
    agente_.reset();
    ambiente_.emplace(Ambiente{{.dirConfig = dir_ / "config", .log = dir_ / "vidudo.log"},
                               Variaveis(),
                               relogio_,
                               cofre,
                               laco_,
                               teste::clienteHttp(),
                               lancador_});
    agente_ = std::make_unique<Agente>(*ambiente_, Ganchos{}, OpcoesAgente{});
  }

  void TearDown() override {
    if (agente_) agente_->canal().fecharCanalEChromium();
    if (sessao_.valid()) sessao_.wait();
    agente_.reset();
    ref_.reset();
  }

  void conectar() {
    sessao_ =
        std::async(std::launch::async, [this] { return agente_->canal().rodar(disp_.cfg, ""); });
    ASSERT_TRUE(teste::esperarAte([&] { return recebidas("health").size() >= 1; }));
  }
  std::vector<json> recebidas(const std::string& tipo) {
    return teste::mensagensDoTipo(*ref_, disp_.cfg.DeviceID, tipo);
  }
  bool logou(const std::string& linha) { return log_.logou(linha); }

  teste::DiretorioTemporario tmp_;
  std::filesystem::path dir_ = tmp_.raiz();
  teste::RelogioFalso relogio_;
  std::unique_ptr<referencia::Referencia> ref_;
  teste::DispositivoPareado disp_;
  teste::LogCapturado log_;
  rede::LacoRede laco_;
  std::optional<identidade::CofreArquivo> cofre_;
  std::unique_ptr<identidade::Cofre> secretService_;
  // The agent's children look on an empty search path: this machine has no desktop opener.
  const Lancador lancador_{Variaveis({"PATH=/zelto-sem-programas"})};
  std::optional<Ambiente> ambiente_;
  std::unique_ptr<Agente> agente_;  // after what it uses
  std::future<Erro> sessao_;
};

TEST_F(AgenteTest, PedidosWaSaoRoteadosPeloCaminho) {
  conectar();
  struct Caso {
    const char* caminho;
    int status;
    json corpo;
  } casos[] = {
      {"/message/sendText/x", 404, {{"message", "rota nao suportada pelo agente: /message"}}},
      {"instance/connectionState/esc-7",
       200,
       {{"instance", {{"instanceName", "esc-7"}, {"state", "close"}}}}},
      {"instance/connect/x?number=%2B55", 503, {{"message", "store do whatsapp indisponivel"}}},
      {"instance/logout/x", 200, {{"status", "SUCCESS"}}},
      {"message/sendText/loja-9", 503, {{"message", "whatsapp_nao_pareado"}}},
      {"chat/whatsappNumbers/loja-9?x=1", 503, {{"message", "whatsapp_nao_pareado"}}},
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.caminho);
    auto r = ref_->enviarWa(disp_.cfg.DeviceID, "POST", c.caminho, json{{"number", "5511"}});
    ASSERT_TRUE(r) << r.error().mensagem();
    EXPECT_EQ((*r)["status"], c.status);
    EXPECT_EQ((*r)["body"], c.corpo);
  }
  EXPECT_TRUE(logou("[WA] POST /message/sendText/x -> 404"));
  // The last name seen in a path is kept; a path without one leaves it alone.
  EXPECT_EQ(agente_->whatsapp().instancia(), "loja-9");
  auto lista = ref_->enviarWa(disp_.cfg.DeviceID, "GET", "instance/fetchInstances", json());
  ASSERT_TRUE(lista);
  ASSERT_TRUE((*lista)["body"].is_array());
  ASSERT_EQ((*lista)["body"].size(), 1u);
  EXPECT_EQ((*lista)["body"][0]["instanceName"], "");
  EXPECT_EQ(agente_->whatsapp().instancia(), "loja-9");

  // A numeric opId comes back as text.
  ASSERT_TRUE(ref_->enviarMensagem(
      disp_.cfg.DeviceID, {{"type", "wa.req"}, {"opId", 7}, {"caminho", "instance/create/z"}}));
  ASSERT_TRUE(teste::esperarAte([&] {
    auto rs = recebidas("wa.res");
    return std::any_of(rs.begin(), rs.end(), [](const json& m) { return m["opId"] == "7"; });
  }));
  for (const json& m : recebidas("wa.res")) {
    if (m["opId"] != "7") continue;
    EXPECT_EQ(m["status"], 200);
    EXPECT_EQ(m["body"]["alreadyExists"], true);
    EXPECT_EQ(m["body"]["instance"]["connectionStatus"], "close");
    EXPECT_FALSE(m["body"]["instance"].contains("ownerJid"));
  }
}

TEST_F(AgenteTest, PausaDaBandejaAvisaOGatewayERecusaJobsAteAcabar) {
  // Without a session the pause is kept and the notice dropped.
  agente_->pausar1h();
  EXPECT_TRUE(agente_->maquina().estaPausado().first);
  conectar();
  EXPECT_TRUE(recebidas("pausa").empty());

  const InstanteCivil ate = relogio_.agoraCivil() + 1h;
  agente_->pausar1h();
  const std::string texto = rfc3339Local(ate);
  EXPECT_TRUE(logou(fmt::format("bandeja: PAUSADO ate {} — avisando o gateway", texto)));
  ASSERT_TRUE(teste::esperarAte([&] { return recebidas("pausa").size() == 1; }));
  EXPECT_EQ(recebidas("pausa")[0]["ate"], texto);

  auto recusado = ref_->enviarJob(disp_.cfg.DeviceID, "run-1");
  ASSERT_TRUE(recusado) << recusado.error().mensagem();
  EXPECT_EQ((*recusado)["aceito"], false);
  EXPECT_EQ((*recusado)["motivo"], "maquina pausada pelo usuario ate " + texto);

  relogio_.avancar(1h + 1s);
  auto aceito = ref_->enviarJob(disp_.cfg.DeviceID, "run-1");
  ASSERT_TRUE(aceito);
  EXPECT_EQ((*aceito)["aceito"], true);

  // The next health report carries the job, once, and no pause.
  const std::size_t antes = recebidas("health").size();
  ASSERT_TRUE(relogio_.esperarDormentes(1));
  relogio_.avancar(30s);
  // A report collected while the clock jumped over the pause may still be on its way; the one
  // that follows the job names it.
  json h;
  ASSERT_TRUE(teste::esperarAte([&] {
    auto hs = recebidas("health");
    for (std::size_t i = antes; i < hs.size(); ++i) {
      if (hs[i]["health"]["saude"]["ultimoJobRunId"] == "run-1") {
        h = hs[i]["health"];
        return true;
      }
    }
    if (hs.size() > antes + 1) return true;
    return false;
  }));
  ASSERT_FALSE(h.is_null());
  EXPECT_EQ(h["jobs24h"], 1);
  EXPECT_EQ(h["saude"]["jobs24h"], 1);
  EXPECT_EQ(h["saude"]["ultimoJobRunId"], "run-1");
  EXPECT_EQ(h["saude"]["pausadoAte"], "");
  EXPECT_EQ(h["saude"]["chromiumUp"], false);
  EXPECT_EQ(h["saude"]["cofre"], h["caps"]["cofre"]);
}

TEST_F(AgenteTest, DocumentoAbertoPeloOperadorSobeAoSalvarESemXdgOpenAvisa) {
  conectar();
  const std::string b64 = "dmVyc2FvIDE=";  // "versao 1"
  auto r =
      ref_->enviarWord(disp_.cfg.DeviceID, "abrir",
                       json{{"sessionId", "doc-1"}, {"nome", "Contrato"}, {"conteudoBase64", b64}});
  ASSERT_TRUE(r) << r.error().mensagem();
  const auto doc = dir_ / "config" / "word" / "doc-1" / "Contrato.docx";
  EXPECT_EQ((*r)["status"], 200);
  EXPECT_EQ((*r)["body"]["caminho"], doc.string());
  EXPECT_EQ((*r)["body"]["abriu"], false);
  EXPECT_EQ((*r)["body"]["motivo"], R"(exec: "xdg-open": executable file not found in $PATH)");
  EXPECT_TRUE(logou("[WORD] abrir -> 200"));

  std::ofstream(doc, std::ios::binary | std::ios::trunc) << "versao 2";
  // The watcher and its settle wait run on the fake clock: move it on until the upload goes.
  ASSERT_TRUE(teste::esperarAte([&] {
    relogio_.avancar(50ms);
    return !recebidas("word.salvo").empty();
  }));
  const auto salvo = recebidas("word.salvo")[0];
  EXPECT_EQ(salvo["sessionId"], "doc-1");
  EXPECT_EQ(salvo["conteudoBase64"], "dmVyc2FvIDI=");
  ASSERT_TRUE(teste::esperarAte(
      [&] { return log_.logouComeco("[WORD] sessao=doc-1 salvo no ZELTO (200)"); }));

  auto fim = ref_->enviarWord(disp_.cfg.DeviceID, "encerrar", json{{"sessionId", "doc-1"}});
  ASSERT_TRUE(fim);
  EXPECT_EQ((*fim)["body"]["status"], "fechada");
  EXPECT_FALSE(std::filesystem::exists(doc.parent_path()));
}

TEST_F(AgenteTest, EscritorDeEstadoGravaJaEACadaPeriodo) {
  agente_->iniciarEscritorDeEstado();
  ASSERT_TRUE(teste::esperarAte(
      [&] { return std::filesystem::exists(desktop::caminhoEstadoLocal(dir_ / "config")); }));
  auto lido = desktop::lerEstadoLocal(dir_ / "config", relogio_);
  EXPECT_TRUE(lido.fresco);
  EXPECT_FALSE(lido.estado.Online);
  EXPECT_EQ(lido.estado.saude.Versao, "0.8.0");

  conectar();
  ASSERT_TRUE(relogio_.esperarDormentes(2));  // the writer and the health task
  relogio_.avancar(30s);
  ASSERT_TRUE(teste::esperarAte(
      [&] { return desktop::lerEstadoLocal(dir_ / "config", relogio_).estado.Online; }));
}

// The supervised agent reading its key through secret-tool: a keyring that answers late, or is
// locked and opens later, holds the agent back until the key reads; only a key the vault does not
// have stops it, with the re-pairing text.
TEST_F(AgenteTest, ChaveiroBloqueadoEsperaEChaveAusenteParaOAgente) {
  const std::string chave = (dir_ / "chave.pem").string();
  const std::string marca = (dir_ / "ja-tentou").string();
  ASSERT_TRUE(gravarAtomico(chave, disp_.chavePem));
  struct Caso {
    const char* nome;
    std::string lookup, busca;  // the fake secret-tool's answers
    bool volta;                 // comes online on the retry
  };
  const std::string primeiraVez = fmt::format("[ -e '{0}' ] || {{ : > '{0}'; ", marca);
  const Caso casos[] = {
      {"resposta tardia", primeiraVez + "/bin/sleep 30; }; /bin/cat '" + chave + "'", "exit 1",
       true},
      {"trancado e depois aberto", primeiraVez + "exit 1; }; /bin/cat '" + chave + "'",
       "echo 'attribute.device = x'", true},
      {"chave ausente", "exit 1", "exit 1", false},
  };
  const auto secretTool = dir_ / "secret-tool";
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.nome);
    std::filesystem::remove(marca);
    log_.limpar();
    std::ofstream(secretTool) << "#!/bin/sh\ncase \"$1\" in\n  lookup) " << c.lookup
                              << " ;;\n  search) " << c.busca << " ;;\nesac\n";
    std::filesystem::permissions(secretTool, std::filesystem::perms::owner_all);
    agente_.reset();  // before the vault it reads goes
    secretService_ = std::make_unique<identidade::CofreSecretService>(identidade::OpcoesSecretTool{
        .programa = secretTool.string(), .limite = std::chrono::milliseconds(300)});
    criarAgente(*secretService_);

    std::stop_source parar;
    std::atomic<bool> emAtualizacao{false};
    const std::size_t antes = recebidas("health").size();
    auto fim = std::async(std::launch::async, [&] {
      return supervisionar([&] { return agente_->canal().rodar(disp_.cfg, ""); }, relogio_,
                           emAtualizacao, [](bool) {}, {}, parar.get_token());
    });
    if (!c.volta) {
      const Erro e = fim.get();
      EXPECT_TRUE(e.mensagem().starts_with(
          "vidudo parou: a chave deste dispositivo nao abre mais no cofre do sistema (ler chave "
          "do cofre: secret-tool lookup: exit status 1).\n"))
          << e.mensagem();
      EXPECT_TRUE(recebidas("health").size() == antes);
      continue;
    }
    // The first read failed: one line asks for the keyring, and the retry waits its turn.
    ASSERT_TRUE(relogio_.esperarDormentes(1));
    EXPECT_TRUE(logou(
        "cofre bloqueado: desbloqueie o chaveiro da sessao (gnome-keyring/KWallet) para o agente "
        "ler a chave deste dispositivo; ele volta ao ar sozinho assim que conseguir"));
    relogio_.avancar(2s);
    ASSERT_TRUE(teste::esperarAte([&] { return recebidas("health").size() > antes; }));
    EXPECT_EQ(fim.wait_for(0s), std::future_status::timeout);
    parar.request_stop();
    agente_->canal().fecharCanalEChromium();
    EXPECT_TRUE(fim.get().tem(Tipo::Cancelado));
    for (const std::string& l : log_.mensagens())
      EXPECT_EQ(l.find("pareamento"), std::string::npos) << l;
  }
}

// The browser stopped for an update is reported down until it runs again: health, tray and page
// read it from the same record.
TEST_F(AgenteTest, NavegadorParadoSaiDaSaudeAteSubirDeNovo) {
  agente_->definirChromium(
      browser::Chromium{.WS = "ws://127.0.0.1:1/x", .PID = 4321, .PlaywrightVersao = "1.0"});
  EXPECT_TRUE(agente_->maquina().coletarSaude().ChromiumUp);
  agente_->canal().fecharCanalEChromium();
  const desktop::Saude parado = agente_->maquina().coletarSaude();
  EXPECT_FALSE(parado.ChromiumUp);
  EXPECT_EQ(parado.ChromiumPID, 0);
  agente_->definirChromium(browser::Chromium{.WS = "ws://127.0.0.1:2/y", .PID = 4322});
  EXPECT_EQ(agente_->maquina().coletarSaude().ChromiumPID, 4322);
}

}  // namespace
}  // namespace zelto::agente
