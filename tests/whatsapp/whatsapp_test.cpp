/*
 * Pins down the JSON answers, statuses and side effects of the WhatsApp route handler without a
 * real client. Most tests build an EstadoWhatsapp over a temporary directory, push a method, a
 * path and an optional JSON body through tratar, then check the reply, the stored name or webhook,
 * the settings file and the captured log. With no client set, the first table shows which routes
 * still answer; later tests plug in doubles through definirCliente and change their state between
 * calls. The last test drives the QR item queue directly, with no handler around it.
 */
#include "whatsapp/whatsapp.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/arquivo.h"
#include "base/log.h"
#include "fakes/log_capturado.h"
#include "fakes/temporario.h"
#include "rede/http.h"
#include "whatsapp/fluxo_qr.h"

namespace zelto::whatsapp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// State is set by writing the public fields, while calls that would produce a flow, code, upload
// or receipt fail with fixed texts. Those texts surface in replies: parearTelefone's "x" becomes
// "codigo de pareamento: x" in the waiting test.
class ClienteFalso : public ClienteWhatsapp {
 public:
  bool logado = false, conectado = false, store = true;
  std::optional<std::string> jid;
  bool estaLogado() const override { return logado; }
  bool estaConectado() const override { return conectado; }
  bool temStore() const override { return store; }
  std::optional<std::string> jidProprio() const override { return jid; }
  std::string nomePush() const override { return "Escritorio"; }
  Resultado<> conectar() override { return {}; }
  Resultado<std::shared_ptr<FluxoQr>> fluxoQr() override { return falha("sem fluxo"); }
  Resultado<std::string> parearTelefone(const std::string&) override { return falha("x"); }
  Resultado<> logout() override { return {}; }
  void desconectar() override {}
  Resultado<std::vector<ConsultaNumero>> noWhatsApp(const std::vector<std::string>&) override {
    return std::vector<ConsultaNumero>{};
  }
  Resultado<json> upload(const std::string&, const std::string&) override { return falha("x"); }
  Resultado<EnvioFeito> enviar(const std::string&, const json&) override { return falha("x"); }
  Resultado<> presenca(const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  Resultado<std::optional<std::string>> fotoPerfil(const std::string&) override {
    return std::optional<std::string>();
  }
};

class WhatsappTest : public ::testing::Test {
 protected:
  zelto::teste::DiretorioTemporario tmp_;
  // Initialised from tmp_, so it must stay declared after it.
  fs::path dir_ = tmp_.raiz();
  zelto::teste::LogCapturado log_;
  rede::ClienteHttp http_{Variaveis{}};
};

// An unknown route is reported by its first two segments, and a leading slash counts as an empty
// one: "/message/sendText/x" splits into "", "message", ..., hence "/message". Matching is case
// sensitive. The name in a reply comes from the request's own path: fetchInstances answers "" even
// though the case before it named esc-7.
TEST_F(WhatsappTest, RotasSemCliente) {
  EstadoWhatsapp wa(dir_, http_);
  struct Caso {
    const char* caminho;
    int status;
    const char* corpo;
  } casos[] = {
      {"instance/connectionState/x", 200, R"({"instance":{"instanceName":"x","state":"close"}})"},
      {"instance/create/esc-7", 200,
       R"({"alreadyExists":true,"instance":{"connectionStatus":"close","instanceName":"esc-7","token":"vidudo-sem-token"}})"},
      {"instance/fetchInstances", 200,
       R"([{"connectionStatus":"close","instanceName":"","token":"vidudo-sem-token"}])"},
      {"instance/connect/x?number=5511", 503, R"({"message":"store do whatsapp indisponivel"})"},
      {"instance/logout/x", 200, R"({"status":"SUCCESS"})"},
      {"message/sendText/x", 503, R"({"message":"whatsapp_nao_pareado"})"},
      {"message/sendMedia/x", 503, R"({"message":"whatsapp_nao_pareado"})"},
      {"message/sendWhatsAppAudio/x", 503, R"({"message":"whatsapp_nao_pareado"})"},
      {"chat/whatsappNumbers/x", 503, R"({"message":"whatsapp_nao_pareado"})"},
      {"chat/sendPresence/x", 503, R"({"message":"whatsapp_nao_pareado"})"},
      {"chat/fetchProfilePictureUrl/x", 503, R"({"message":"whatsapp_nao_pareado"})"},
      {"/message/sendText/x", 404, R"({"message":"rota nao suportada pelo agente: /message"})"},
      {"Message/sendText/x", 404,
       R"({"message":"rota nao suportada pelo agente: Message/sendText"})"},
      {"instance", 404, R"({"message":"rota nao suportada pelo agente: instance"})"},
      {"", 404, R"({"message":"rota nao suportada pelo agente: "})"},
  };
  // One EstadoWhatsapp serves the whole table, so cases run in order and share its state.
  for (const auto& c : casos) {
    SCOPED_TRACE(c.caminho);
    // The body is null throughout, yet message and chat routes answer 503: the lack of a paired
    // client is reported before a missing body could matter.
    auto r = wa.tratar("POST", c.caminho, nullptr);
    EXPECT_EQ(r.status, c.status);
    // Compared as parsed JSON, so key order and spacing in the table are free.
    EXPECT_EQ(r.corpo, json::parse(c.corpo));
  }
}

// The name is the third path segment with the query cut off: "rota/desconhecida/segunda/mais"
// gives "segunda" and "terceira?x=1" gives "terceira". A path without that segment keeps the
// previous name.
TEST_F(WhatsappTest, NomeDaInstanciaSegueOUltimoCaminhoComNome) {
  EstadoWhatsapp wa(dir_, http_);
  wa.tratar("GET", "instance/create/primeira", nullptr);
  EXPECT_EQ(wa.instancia(), "primeira");
  wa.tratar("GET", "instance/fetchInstances", nullptr);  // no name: unchanged
  EXPECT_EQ(wa.instancia(), "primeira");
  wa.tratar("GET", "rota/desconhecida/segunda/mais", nullptr);  // unknown routes count too
  EXPECT_EQ(wa.instancia(), "segunda");
  wa.tratar("GET", "instance/connectionState/terceira?x=1", nullptr);
  EXPECT_EQ(wa.instancia(), "terceira");
}

// The first exact key wins and its value runs to the next "&", so "a?b=1&number=+55&number=2"
// gives "+55" with the plus intact, and "number=a=b" splits at the first "=" only. An absent key,
// a key without "=" and an empty value all give "", so callers cannot tell them apart.
TEST(ValorDaQueryTest, SemDecodificar) {
  struct Caso {
    const char* caminho;
    const char* esperado;
  } casos[] = {
      {"instance/connect/x", ""},
      {"instance/connect/x?number", ""},
      {"instance/connect/x?numero=1", ""},
      {"instance/connect/x?number=%2B55", "%2B55"},
      {"a?b=1&number=+55&number=2", "+55"},
      {"a?number=a=b", "a=b"},
      {"a?number=", ""},
  };
  for (const auto& c : casos) EXPECT_EQ(valorDaQuery(c.caminho, "number"), c.esperado) << c.caminho;
}

TEST_F(WhatsappTest, EstadoTextoComCliente) {
  EstadoWhatsapp wa(dir_, http_);
  auto c = std::make_shared<ClienteFalso>();
  // The test keeps its own pointer and edits the double afterwards; the state text must follow
  // each edit, not a copy taken here.
  wa.definirCliente(c);
  EXPECT_EQ(wa.estadoTexto(), "close");  // unpaired, no QR waiting
  c->store = false;
  EXPECT_EQ(wa.estadoTexto(), "connecting");
  c->store = true;
  // A known jid without a login is no longer "close": pairing exists but the session is not up.
  // infoInstancia returns the jid whole, ":3" included.
  c->jid = "5511999999999:3@s.whatsapp.net";
  EXPECT_EQ(wa.estadoTexto(), "connecting");
  auto info = wa.infoInstancia("x");
  EXPECT_EQ(info["ownerJid"], "5511999999999:3@s.whatsapp.net");
  EXPECT_EQ(info["profileName"], "Escritorio");
  c->logado = c->conectado = true;
  EXPECT_EQ(wa.estadoTexto(), "open");
}

TEST_F(WhatsappTest, WebhookSetGuardaUrlEChaveSoEmMemoria) {
  EstadoWhatsapp wa(dir_, http_);
  wa.tratar("GET", "instance/create/esc", nullptr);
  auto r = wa.tratar("POST", "webhook/set/esc", nullptr);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.corpo, json::parse(R"({"message":"corpo sem webhook"})"));
  // Asks for enabled=false on purpose: the reply below still says true, and it leaves the key out.
  json com = json::parse(
      R"({"webhook":{"url":"https://h/x","enabled":false,"headers":{"x-zelto-webhook-secret":"s3"}}})");
  r = wa.tratar("POST", "webhook/set/esc", &com);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.corpo, json::parse(R"({"webhook":{"enabled":true,"url":"https://h/x"}})"));
  EXPECT_EQ(wa.webhookSecret(), "s3");
  // Compared byte for byte, so key order and indentation count. The key's field is written empty
  // although memory holds the key.
  EXPECT_EQ(*lerArquivo(dir_ / "whatsapp.json"),
            "{\n  \"webhookUrl\": \"https://h/x\",\n  \"webhookSecret\": \"\",\n  \"instancia\": "
            "\"esc\"\n}");
  EXPECT_EQ(fs::status(dir_ / "whatsapp.json").permissions(), fs::perms(0600));
  EXPECT_NE(log_.texto().find("[WA] webhook -> https://h/x (assinado=true)"), std::string::npos);
  // A url that is not a string counts as empty and replaces the stored one, unlike a missing key
  // header.
  json sem = json::parse(R"({"webhook":{"url":7}})");
  r = wa.tratar("POST", "webhook/set/esc", &sem);
  EXPECT_EQ(r.corpo, json::parse(R"({"webhook":{"enabled":true,"url":""}})"));
  EXPECT_EQ(wa.webhookURL(), "");
  EXPECT_EQ(wa.webhookSecret(), "s3");  // a request without a key keeps the stored one
  // Searches the whole captured log: only the fact of signing may be logged, not the key.
  EXPECT_EQ(log_.texto().find("s3"), std::string::npos);
}

TEST_F(WhatsappTest, DepoisDeReiniciarNadaEhAvisadoAteNovoWebhookSet) {
  {
    // Scoped so that this instance is destroyed before the next one opens the same directory.
    EstadoWhatsapp antes(dir_, http_);
    json w = json::parse(R"({"webhook":{"url":"http://127.0.0.1:9/gancho"}})");
    ASSERT_EQ(antes.tratar("POST", "webhook/set/esc", &w).status, 200);
  }
  EstadoWhatsapp wa(dir_, http_);  // the file is never read back
  wa.avisarConexao("close");
  EXPECT_NE(log_.texto().find("[WA] evento sem webhook configurado (webhook/set nao chegou): "
                              "CONNECTION_UPDATE"),
            std::string::npos);
  // The address is still on disk, so the silence above comes from not loading it, not from a lost
  // file.
  EXPECT_NE(lerArquivo(dir_ / "whatsapp.json")->find("http://127.0.0.1:9/gancho"),
            std::string::npos);
}

// A client whose connection changes from the test's thread and says so.
class ClienteQueAvisa : public ClienteFalso {
 public:
  // Replaces the base's plain flag with an atomic one, since the request thread may read it while
  // the test thread writes.
  bool estaConectado() const override { return conectado_.load(); }
  void aoMudarEstado(std::function<void()> aviso) override {
    std::lock_guard lk(mu_);
    aviso_ = std::move(aviso);
  }
  void conectou() {
    // Set before the callback runs, so a woken waiter finds it true; if no callback is registered
    // yet, the request can still see the flag itself.
    conectado_ = true;
    // Held during the call, so the callback cannot be swapped while running; it must not call
    // aoMudarEstado itself, because this mutex is not recursive.
    std::lock_guard lk(mu_);
    if (aviso_) aviso_();
  }

 private:
  std::atomic<bool> conectado_{false};
  std::mutex mu_;
  std::function<void()> aviso_;  // protegido por mu_
};

// A pairing code waits for the connection on the clock; the news of it, or the agent's way out,
// ends the wait at once, however long it may last.
TEST_F(WhatsappTest, EsperaPelaConexaoAcabaComANoticiaOuComParar) {
  for (const bool parar : {false, true}) {
    SCOPED_TRACE(parar ? "parar" : "conectou");
    OpcoesWhatsapp o;
    // Far longer than a test may take: a timeout cannot pass for a wake-up, and a missed one hangs
    // the test.
    o.esperaConexao = std::chrono::hours(1);
    EstadoWhatsapp wa(dir_, http_, o);
    auto c = std::make_shared<ClienteQueAvisa>();
    wa.definirCliente(c);
    RespostaWa r;
    // Runs in a thread because tratar blocks while waiting. It writes r by reference, so r is read
    // only after the join.
    std::thread pedido([&] { r = wa.tratar("POST", "instance/connect/x?number=5511", nullptr); });
    // No sleep: whichever comes first, the request or the news, the answer is the same.
    if (parar) {
      wa.parar();
    } else {
      c->conectou();
    }
    pedido.join();
    if (parar) {
      EXPECT_EQ(r.status, 503);
      EXPECT_EQ(r.corpo, json({{"message", "whatsapp nao conectou a tempo para emitir codigo"}}));
    } else {
      EXPECT_EQ(r.status, 500);  // the double has no pairing code to give
      EXPECT_EQ(r.corpo, json({{"message", "codigo de pareamento: x"}}));
    }
  }
}

TEST(FluxoQrTest, ItensEmOrdemOsDeAntesGuardadosEOFimUmaVez) {
  int cancelamentos = 0;
  FluxoProcesso f([&] { ++cancelamentos; });
  std::vector<std::string> recebidos;
  auto receber = [&](std::optional<ItemQr> i) {
    // An empty optional marks the end of the flow; an item without a code still leaves its colon,
    // as in "success:".
    recebidos.push_back(i ? i->evento + ":" + i->codigo : "fim");
  };
  f.entregar({"code", "A"});
  f.entregar({"code", "B"});
  f.seguir(receber);  // what came before is handed at once
  f.entregar({"code", "C"});
  f.seguir({});  // no follower: kept
  f.entregar({"success", ""});
  f.seguir(receber);
  // Ends the flow and calls the client's callback once; the fechar below adds no second "fim".
  f.cancelar();
  f.cancelar();  // closed already: the client is not asked again
  f.fechar();
  f.entregar({"code", "D"});  // after the end: dropped
  EXPECT_EQ(recebidos, (std::vector<std::string>{"code:A", "code:B", "code:C", "success:", "fim"}));
  EXPECT_EQ(cancelamentos, 1);

  // Closed before anybody follows: the end still comes, once, after the items.
  FluxoProcesso g(nullptr);
  g.entregar({"code", "E"});
  g.fechar();
  recebidos.clear();
  g.seguir(receber);
  // Following again replays nothing: E and the end were already consumed by the first follower.
  g.seguir(receber);
  EXPECT_EQ(recebidos, (std::vector<std::string>{"code:E", "fim"}));
}

}  // namespace
}  // namespace zelto::whatsapp
