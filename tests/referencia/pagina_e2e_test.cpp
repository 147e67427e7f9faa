// The operator page as a real browser renders it: headless Chromium loads it from the running
// service, with one paired device online and a health report in.

#include <filesystem>

#include "cliente_ws.h"
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/arquivo.h"
#include "base/base64.h"
#include "base/cripto.h"
#include "base/processo.h"
#include "fakes/esperar.h"
#include "fakes/runtime_montado.h"
#include "fakes/temporario.h"
#include "referencia/referencia.h"

namespace zelto::referencia {
namespace {

using nlohmann::json;

// Acts as the device throughout: pairs over HTTP, proves its key on the gateway's WebSocket and
// reports its health, then loads the page once for its DOM and once for a screenshot. Where the
// runtime is present, a script also presses the ping button.
TEST(PaginaOperadorE2eTest, ChromiumMostraODispositivoOnlineComSuaSaude) {
  auto chromium = acharNoPath("chromium");
  if (!chromium) GTEST_SKIP() << "chromium nao instalado";
  const teste::DiretorioTemporario tmp;
  const auto dir = tmp.raiz();
  Opcoes o;
  o.dados = dir / "dados";
  auto ref = Referencia::iniciar(o);
  ASSERT_TRUE(ref) << ref.error().mensagem();
  Referencia& r = **ref;

  auto k = cripto::ChaveEc::gerar();
  // The office key holds markup on purpose; the DOM check further down shows whether the page
  // inserted it as text.
  auto cod = r.emitirCodigo("esc-<i>pagina</i>");
  ASSERT_TRUE(k && cod);
  httplib::Client http("127.0.0.1", r.portaBackend());
  // The request is signed with k, the same key that must answer the gateway's challenge below.
  json pedido = {{"codigo", cod->codigo},
                 {"csr", *cripto::gerarCsr(*k, "pendente", "ZELTO Vidudo")},
                 {"agentVersion", "0.8.0"}};
  auto res = http.Post("/api/agentes/parear", pedido.dump(), "application/json");
  ASSERT_TRUE(res && res->status == 200);
  json dados = json::parse(res->body)["result"]["data"];
  std::string deviceId = dados["deviceId"];

  auto canal = teste::ClienteWs::conectar(r.portaGateway(), "/vidudo/ws");
  ASSERT_TRUE(canal);
  ASSERT_TRUE((*canal)->enviar(
      json{{"type", "hello"}, {"deviceId", deviceId}, {"certPem", dados["certPem"]}}.dump()));
  auto desafio = json::parse((*canal)->ler()->dados);
  // The signature covers the decoded bytes of the nonce, not its Base64 text.
  auto nonce = decodificarBase64(desafio["nonce"].get<std::string>());
  ASSERT_TRUE(nonce);
  ASSERT_TRUE(
      (*canal)->enviar(json{{"type", "desafio_resposta"},
                            {"assinatura", codificarBase64(*cripto::assinarEcdsaDer(*k, *nonce))}}
                           .dump()));
  // The welcome comes only after the signed answer, so the health report below is sent on an
  // accepted channel.
  ASSERT_EQ(json::parse((*canal)->ler()->dados)["type"], "bemvindo");
  ASSERT_TRUE((*canal)->enviar(
      json{{"type", "health"},
           {"health",
            {{"saude", {{"cpuPercent", 37.5}, {"rssBytes", 14790656}, {"contextosAtivos", 2}}}}}}
          .dump()));
  // The test reads no reply to the health message, so it polls the service until the report is
  // stored; the page loaded earlier could lack the figures.
  ASSERT_TRUE(teste::esperarAte([&] {
    auto ds = r.dispositivos();
    return ds && ds->size() == 1 && !(*ds)[0].ultimaSaude.empty();
  }));

  auto png = dir / "operador.png";
  OpcoesProcesso p;
  // Runs the browser under timeout with 60 seconds, so a hung Chromium ends with a non-zero status
  // instead of blocking the test.
  p.programa = "timeout";
  std::vector<std::string> comuns = {"60",
                                     chromium->string(),
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--user-data-dir=" + (dir / "perfil").string(),
                                     "--window-size=1200,500"};
  p.argumentos = comuns;
  // Prints the document after its scripts have run, so the checks see what the page built and not
  // just the HTML that was served.
  p.argumentos.push_back("--dump-dom");
  p.argumentos.push_back(r.urlOperador() + "/");
  auto dom = executar(p);
  ASSERT_TRUE(dom) << dom.error().mensagem();
  ASSERT_EQ(dom->status, 0);
  EXPECT_NE(dom->saida.find(deviceId), std::string::npos) << dom->saida;
  EXPECT_NE(dom->saida.find(">online<"), std::string::npos);
  // Figures in human units, ages relative to now, and a button per action.
  EXPECT_NE(dom->saida.find(">37.5%<"), std::string::npos);
  EXPECT_NE(dom->saida.find(">14.1 MB<"), std::string::npos);
  EXPECT_NE(dom->saida.find(" s ago<"), std::string::npos);
  EXPECT_EQ(dom->saida.find("e+07"), std::string::npos);
  EXPECT_NE(dom->saida.find("data-acao=\"ping\""), std::string::npos);
  EXPECT_NE(dom->saida.find("data-acao=\"job\""), std::string::npos);
  // The office key was inserted as text: the browser built no <i> element from it.
  EXPECT_NE(dom->saida.find("esc-&lt;i&gt;pagina&lt;/i&gt;"), std::string::npos);

  // Starts again from the common arguments, since the previous run had its own switch and URL
  // appended.
  p.argumentos = comuns;
  p.argumentos.push_back("--screenshot=" + png.string());
  p.argumentos.push_back(r.urlOperador() + "/");
  auto shot = executar(p);
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->status, 0);
  auto bytes = lerArquivo(png);
  ASSERT_TRUE(bytes);
  // The eight-byte signature that opens a PNG file; the size check after it asks for more than a
  // bare header.
  EXPECT_EQ(bytes->substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_GT(bytes->size(), 2000u);

  // In a laptop-sized window the table fits, and the ping button reaches the device: the test
  // answers as the agent would and the page shows the gateway's answer.
  const auto runtime = teste::runtimeMontado();
  // Without the assembled runtime this part is left out and the checks above still count.
  if (teste::runtimeCompleto(runtime)) {
    OpcoesProcesso n;
    n.programa = "node";
    n.argumentos = {std::string(ZELTO_FONTE) + "/tests/referencia/operador_chromium.cjs",
                    runtime.string(), r.urlOperador() + "/"};
    // Started without waiting, unlike the runs through executar(), because this thread must answer
    // the ping while the script is still running.
    auto node = Processo::iniciar(n);
    ASSERT_TRUE(node) << node.error().mensagem();
    // The wait covers the start of the browser as well as the click.
    auto ping = (*canal)->ler(std::chrono::seconds(60));
    ASSERT_TRUE(ping) << ping.error().mensagem();
    json pedidoPing = json::parse(ping->dados);
    ASSERT_EQ(pedidoPing["type"], "ping");
    // The value t goes back exactly as it came in the request.
    ASSERT_TRUE((*canal)->enviar(json{{"type", "pong"}, {"t", pedidoPing["t"]}}.dump()));
    // Output is read to its end before waiting for the exit; a child blocked on a full pipe would
    // never finish.
    const std::string saida = node->lerTudo();
    ASSERT_EQ(node->esperar(), 0) << saida;
    json visto = json::parse(saida);
    EXPECT_TRUE(visto["cabe"].get<bool>()) << visto["texto"];
    EXPECT_EQ(visto["botoes"], json({"ping", "job"}));
    const std::string resultado = visto["resultado"];
    EXPECT_TRUE(resultado.starts_with("ping " + deviceId + ": 200 ")) << resultado;
    EXPECT_NE(resultado.find("pong"), std::string::npos) << resultado;
  }

  // The device disconnects first, then the service stops, while the temporary directory still
  // exists.
  canal->reset();
  ref->reset();
}

// The command line issues a code into the data directory that the service then accepts.
TEST(ComandoReferenciaE2eTest, CodigoDaLinhaDeComandoServeParaParear) {
  const std::string programa = std::string(ZELTO_BINARIOS) + "/referencia/zelto-referencia";
  const teste::DiretorioTemporario tmp;
  const auto dir = tmp.raiz();
  OpcoesProcesso p;
  p.programa = programa;
  // No service is running yet: the code reaches it only through what this command leaves in the
  // data directory.
  p.argumentos = {"codigo", "--dados", (dir / "dados").string(), "--escritorio", "esc-cli"};
  auto cod = executar(p);
  ASSERT_TRUE(cod) << cod.error().mensagem();
  ASSERT_EQ(cod->status, 0);
  // The code is the first line of the output, and whatever follows the line break is ignored.
  std::string codigo = cod->saida.substr(0, cod->saida.find('\n'));
  ASSERT_EQ(codigo.size(), 8u) << cod->saida;

  p.argumentos = {"chave-release", "--dados", (dir / "dados").string()};
  auto chave = executar(p);
  ASSERT_TRUE(chave);
  EXPECT_EQ(chave->saida.size(), 45u);  // 44 Base64 characters and a line break

  Opcoes o;
  o.dados = dir / "dados";
  // Started after both commands have ended, on the same directory, so it has to pick up their
  // state from disk.
  auto ref = Referencia::iniciar(o);
  ASSERT_TRUE(ref) << ref.error().mensagem();
  // The service must load the key the command printed; a newly generated one would differ.
  EXPECT_EQ((*ref)->chavePublicaRelease() + "\n", chave->saida);
  auto k = cripto::ChaveEc::gerar();
  httplib::Client http("127.0.0.1", (*ref)->portaBackend());
  json pedido = {{"codigo", codigo}, {"csr", *cripto::gerarCsr(*k, "pendente", "ZELTO Vidudo")}};
  auto res = http.Post("/api/agentes/parear", pedido.dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  // The office given by --escritorio on the command line comes back in the pairing answer, so it
  // was stored together with the code.
  EXPECT_EQ(json::parse(res->body)["result"]["data"]["officeKey"], "esc-cli");

  p.argumentos = {"--help"};
  auto ajuda = executar(p);
  ASSERT_TRUE(ajuda);
  EXPECT_EQ(ajuda->status, 0);
  EXPECT_NE(ajuda->saida.find("/operador/dispositivos"), std::string::npos);
  p.argumentos = {"servir"};  // no data directory
  // Status 2 sets a wrong command line apart from the 0 of a successful run.
  EXPECT_EQ(executar(p)->status, 2);
  ref->reset();
}

}  // namespace
}  // namespace zelto::referencia
