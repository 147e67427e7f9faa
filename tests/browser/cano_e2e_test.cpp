// A browser tunnel end to end: the reference gateway asks a paired device for a tunnel when a
// Playwright client connects to its browser endpoint, and the tunnel joins that client to the
// real runtime (Debian's Chromium behind playwright-core's browser server, assembled by
// scripts/setup in build/runtime). The device's control channel here is the test's own: the
// handshake, and "tunnel.open" handed to Canos as the agent's reader hands it.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "base/base64.h"
#include "base/cripto.h"
#include "base/log.h"
#include "base/processo.h"
#include "browser/cano.h"
#include "browser/chromium.h"
#include "fakes/cliente_http.h"
#include "fakes/dispositivo_referencia.h"
#include "fakes/esperar.h"
#include "fakes/log_capturado.h"
#include "fakes/runtime_montado.h"
#include "fakes/servidor_falso.h"
#include "fakes/temporario.h"
#include "rede/http.h"
#include "rede/websocket.h"
#include "referencia/referencia.h"

namespace zelto::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// One line of the child's output, or "" when none comes by the deadline or it ends first.
std::string lerLinha(int fd, std::chrono::milliseconds limite) {
  // The deadline is fixed once on entry, so output that trickles in byte by byte cannot stretch
  // the wait; each turn of the loop recomputes what is left of it.
  const auto fim = std::chrono::steady_clock::now() + limite;
  std::string linha;
  for (;;) {
    const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(
        fim - std::chrono::steady_clock::now());
    if (resta.count() <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    // Zero (time ran out) and -1 (such as a signal interrupting the wait) both go back to the top,
    // where the remaining time decides whether to give up. An interrupted poll is therefore not
    // mistaken for the end of the output.
    if (::poll(&p, 1, static_cast<int>(resta.count())) <= 0) continue;
    char ch = 0;
    // Reading one byte at a time leaves whatever follows the newline in the pipe for a later call.
    // At end of file a partial line is dropped and "" is returned.
    if (::read(fd, &ch, 1) != 1) return "";
    if (ch == '\n') return linha;
    linha.push_back(ch);
  }
}

// Joins three parties in one process: the reference gateway, the device's control channel and the
// real browser runtime. The test thread does the pairing and handshake; after that leitor_ is the
// one reading the channel, and it shares nonces_ and falhas_ with the test under mu_.
class CanoE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = teste::runtimeMontado();
    // GoogleTest still runs TearDown after a skip here, so TearDown has to cope with a null
    // canal_, a thread that was not started and an empty chromium_.
    if (!teste::runtimeCompleto(rt_)) {
      GTEST_SKIP() << "runtime Playwright nao montado em " << rt_
                   << ": rode scripts/setup (ou runtime/montar build/runtime)";
    }

    referencia::Opcoes o;
    o.dados = tmp_ / "referencia";
    auto ref = referencia::Referencia::iniciar(o);
    ASSERT_TRUE(ref) << ref.error().mensagem();
    ref_ = std::move(*ref);
    // A fatal assertion inside a helper only returns from that helper. The wrapper makes SetUp
    // stop too, so conectarCanal does not run with a missing key or device id.
    ASSERT_NO_FATAL_FAILURE(parear());
    ASSERT_NO_FATAL_FAILURE(conectarCanal());

    auto c = subirChromium(rt_, Lancador(Variaveis::doProcesso()));
    ASSERT_TRUE(c) << c.error().mensagem();
    chromium_ = std::move(*c);
    // Started last on purpose: lerCanal uses canal_, ref_ and chromium_ without a lock, so they
    // must be in place before the thread exists. It also keeps the handshake replies from being
    // consumed by the wrong reader.
    leitor_ = std::jthread([this] { lerCanal(); });
  }

  // The order matters. Tunnels close while the loop, gateway and browser still exist; closing the
  // channel ends the blocking read in lerCanal, which lets the join return; only then may canal_
  // be destroyed, since the thread dereferences it. The browser and the gateway go last.
  void TearDown() override {
    canos_.fecharTodos();
    if (canal_) canal_->fechar();
    if (leitor_.joinable()) leitor_.join();
    canal_.reset();
    parar(chromium_);
    ref_.reset();
  }

  void parear() {
    auto d = teste::parearNaReferencia(*ref_, "esc-cano");
    ASSERT_TRUE(d) << d.error().mensagem();
    auto chave = cripto::ChaveEc::lerPem(d->chavePem);
    ASSERT_TRUE(chave);
    chave_ = *chave;
    deviceId_ = d->cfg.DeviceID;
    certPem_ = d->cfg.CertPEM;
  }

  // A failed read is recorded as a non-fatal failure and yields a null value. Parsing runs with
  // exceptions off, so malformed text gives a discarded value instead of throwing here.
  json lerJson() {
    auto m = canal_->ler();
    EXPECT_TRUE(m) << (m ? "" : m.error().mensagem());
    return m ? json::parse(m->dados, nullptr, false) : json();
  }

  // Handshake in four messages: hello with the identity obtained by parear, a challenge carrying a
  // nonce, the signature over it, and the welcome. It must finish before leitor_ starts, because
  // the replies are read on this thread.
  void conectarCanal() {
    auto c = rede::ConexaoWs::discar(laco_, ref_->urlGateway() + "/vidudo/ws", rede::OpcoesWs{});
    ASSERT_TRUE(c) << c.error().erro.mensagem();
    canal_ = std::move(*c);
    ASSERT_TRUE(canal_->escrever(json{{"type", "hello"},
                                      {"deviceId", deviceId_},
                                      {"certPem", certPem_},
                                      {"agentVersion", "0.8.0"},
                                      {"caps", json::object()}}
                                     .dump(),
                                 false));
    const json desafio = lerJson();
    ASSERT_EQ(desafio.value("type", ""), "desafio") << desafio.dump();
    auto nonce = decodificarBase64(desafio.value("nonce", ""));
    ASSERT_TRUE(nonce);
    // The signature covers the decoded nonce bytes, not their base64 text; only the result is
    // encoded again for the JSON reply.
    auto assinatura = cripto::assinarEcdsaDer(*chave_, *nonce);
    ASSERT_TRUE(assinatura);
    ASSERT_TRUE(canal_->escrever(
        json{{"type", "desafio_resposta"}, {"assinatura", codificarBase64(*assinatura)}}.dump(),
        false));
    const json bemvindo = lerJson();
    ASSERT_EQ(bemvindo.value("type", ""), "bemvindo") << bemvindo.dump();
  }

  // The device's reader: "tunnel.open" opens the tunnel right here, as the agent's reader does.
  void lerCanal() {
    while (auto m = canal_->ler()) {
      const json msg = json::parse(m->dados, nullptr, false);
      // The object check comes first because value() throws on anything else, including the
      // discarded result of a bad parse, and an exception escaping this thread would terminate the
      // process.
      if (!msg.is_object() || msg.value("type", "") != "tunnel.open") continue;
      canos_.abrirCano(ref_->urlGateway(), msg.value("nonce", ""), chromium_,
                       [this](std::string nonce, std::string motivo) {
                         std::lock_guard lk(mu_);
                         falhas_.push_back(nonce + ": " + motivo);
                       });
      // Locked only after abrirCano returns: the failure callback takes the same non-recursive
      // mutex, so holding it across the call would deadlock if the failure were reported from
      // inside it.
      std::lock_guard lk(mu_);
      nonces_.push_back(msg.value("nonce", ""));
    }
  }

  std::string log() { return log_.texto(); }

  teste::DiretorioTemporario dirTemporario_;
  // tmp_ is initialised from dirTemporario_, so it must stay declared after it.
  fs::path rt_, tmp_ = dirTemporario_.raiz();
  std::unique_ptr<referencia::Referencia> ref_;
  std::optional<cripto::ChaveEc> chave_;
  std::string deviceId_, certPem_;
  rede::LacoRede laco_;  // before every connection that runs on it
  std::unique_ptr<rede::ConexaoWs> canal_;
  std::optional<Chromium> chromium_;
  std::mutex mu_;
  teste::LogCapturado log_;
  std::vector<std::string> nonces_;  // protegido por mu_
  std::vector<std::string> falhas_;  // protegido por mu_
  // Declared after the loop, the log and the vectors its callbacks fill, so it is destroyed before
  // them.
  Canos canos_{laco_, OpcoesCanos{.limiteHandshake = 20s}};
  std::jthread leitor_;
};

TEST_F(CanoE2eTest, PlaywrightPeloTunelAbreUmaPaginaELeOTitulo) {
  teste::ServidorFalso site;
  site.responder("/pagina", {.status = 200,
                             .corpo = "<!doctype html><title>zelto-cano</title><p>ola</p>",
                             .cabecalhos = {{"Content-Type", "text/html; charset=utf-8"}}});

  const fs::path script = tmp_ / "cliente.cjs";
  // The arguments are the playwright-core folder, the gateway's browser endpoint and the page
  // address. The SIGTERM promise is created before connecting, and the script awaits it after
  // printing the title, which keeps the tunnel open while the test inspects it. The temporary
  // stream closes at the end of this statement, so the file is complete before Node starts.
  std::ofstream(script) << R"(
const { chromium } = require(process.argv[2]);
const encerrar = new Promise((resolve) => process.on('SIGTERM', resolve));
(async () => {
  const browser = await chromium.connect(process.argv[3], { timeout: 60000 });
  const page = await browser.newPage();
  await page.goto(process.argv[4]);
  console.log(await page.title());
  await encerrar;
  await browser.close();
})().catch((e) => { console.error(e); process.exit(1); });
)";
  OpcoesProcesso op;
  op.programa = (rt_ / "node/bin/node").string();
  op.argumentos = {script.string(), (rt_ / "node_modules/playwright-core").string(),
                   ref_->urlNavegador(deviceId_), site.url("/pagina")};
  op.erroPara = STDERR_FILENO;
  auto cliente = Processo::iniciar(op);
  ASSERT_TRUE(cliente) << cliente.error().mensagem();

  // The 90 s exceed the client's own 60 s connection timeout, so a failed connection normally
  // shows up as the client ending, with its error on stderr, before this deadline.
  EXPECT_EQ(lerLinha(cliente->saida(), 90s), "zelto-cano") << log();
  EXPECT_EQ(canos_.abertos(), 1);
  {
    std::lock_guard lk(mu_);
    EXPECT_TRUE(falhas_.empty()) << falhas_.front();
    ASSERT_EQ(nonces_.size(), 1u);
  }
  const std::string inicio{inicioDoNonce(nonces_[0])};
  EXPECT_NE(
      log().find(fmt::format("cano aberto nonce={}\u2026 servidor <-> Chromium local", inicio)),
      std::string::npos)
      << log();
  // Shows that the title came from a page the browser really fetched from the fake site.
  EXPECT_FALSE(site.pedidos().empty());

  ::kill(cliente->pid(), SIGTERM);
  // Status 0 needs the script's own SIGTERM handling: it closes the browser and finishes normally,
  // whereas the default action would end it by signal.
  EXPECT_EQ(cliente->esperar(), 0);
  EXPECT_TRUE(teste::esperarAte([&] { return canos_.abertos() == 0; }, 10s));
  // The reason must be "servidor" because the client left on the gateway's side. The line is
  // awaited separately from the count, as the two need not change at the same instant.
  EXPECT_TRUE(teste::esperarAte(
      [&] {
        return log().find(fmt::format("cano fechado nonce={}\u2026 (servidor)", inicio)) !=
               std::string::npos;
      },
      10s))
      << log();
}

}  // namespace
}  // namespace zelto::browser
