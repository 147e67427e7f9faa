// Serve mode of the built zelto-vidudo, run as a child with its own HOME against the in-process
// reference service: how it ends on signals, on a refused handshake and on a browser that does
// not start, and what it leaves on disk.

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/arquivo.h"
#include "base/processo.h"
#include "fakes/dispositivo_referencia.h"
#include "fakes/esperar.h"
#include "fakes/runtime_montado.h"
#include "fakes/servidor_falso.h"
#include "fakes/temporario.h"
#include "referencia/referencia.h"

extern char** environ;

namespace zelto::agente {
namespace {

using namespace std::chrono_literals;

class ServirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    referencia::Opcoes o;
    o.dados = home_ / "referencia";
    auto r = teste::iniciarReferenciaPareada(o);
    ASSERT_TRUE(r) << r.error().mensagem();
    ref_ = std::move(r->ref);
    disp_ = std::move(r->disp);
  }
  void TearDown() override {
    if (filho_) filho_->matar();
    filho_.reset();
    ref_.reset();
  }

  // The agent with this HOME and the file vault; the rest of the environment as the test's.
  // The session bus is the given one, or none at all.
  void iniciar(std::vector<std::string> argumentos, const std::string& bus = "") {
    ASSERT_TRUE(teste::instalarNoHome(home_, disp_));
    std::vector<std::string> ambiente;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string v = *e;
      if (v.starts_with("HOME=") || v.starts_with("ZELTO_") ||
          v.starts_with("DBUS_SESSION_BUS_ADDRESS=") || v.starts_with("XDG_RUNTIME_DIR=")) {
        continue;
      }
      ambiente.push_back(v);
    }
    if (!bus.empty()) ambiente.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
    ambiente.push_back("HOME=" + home_.string());
    ambiente.push_back("ZELTO_VIDUDO_COFRE=arquivo");
    OpcoesProcesso o;
    o.programa = ZELTO_BINARIOS "/zelto-vidudo";
    o.argumentos = std::move(argumentos);
    o.ambiente = std::move(ambiente);
    o.juntarErros = true;
    o.morrerComPai = true;
    auto p = Processo::iniciar(o);
    ASSERT_TRUE(p) << p.error().mensagem();
    filho_ = std::make_unique<Processo>(std::move(*p));
  }
  // Status and everything it wrote, once it has ended.
  std::pair<int, std::string> fim() {
    std::string saida = filho_->lerTudo();
    return {filho_->esperar(), saida};
  }
  bool online() {
    auto ds = ref_->dispositivos();
    return ds && !ds->empty() && (*ds)[0].online;
  }
  std::string log() {
    auto l = lerArquivo(home_ / ".zelto-agente" / "vidudo.log");
    return l ? *l : std::string();
  }

  teste::DiretorioTemporario tmp_;
  std::filesystem::path home_ = tmp_.raiz();
  std::unique_ptr<referencia::Referencia> ref_;
  teste::DispositivoPareado disp_;
  std::unique_ptr<Processo> filho_;
};

TEST_F(ServirTest, SigtermDepoisDaPrimeiraSessaoTerminaComStatusZero) {
  iniciar({"-sem-browser", "-sem-bandeja", "-sem-update"});
  // Every line also goes to the log file.
  ASSERT_TRUE(teste::esperarAte(
      [&] {
        return log().find("HANDSHAKE OK — deviceId=" + disp_.cfg.DeviceID) != std::string::npos;
      },
      20s))
      << log();
  EXPECT_TRUE(online());
  // The local state file is written at start, by its own thread: waited for, so that the signal
  // does not race that first write.
  EXPECT_TRUE(teste::esperarAte(
      [&] { return std::filesystem::exists(home_ / ".zelto-agente" / "estado.json"); }));
  ASSERT_EQ(::kill(filho_->pid(), SIGTERM), 0);
  auto [status, saida] = fim();
  EXPECT_EQ(status, 0) << saida;
  EXPECT_TRUE(teste::esperarAte([&] { return !online(); }));
  EXPECT_EQ(saida.find("canal caiu"), std::string::npos) << saida;
  EXPECT_NE(saida.find("hello enviado (agentVersion=0.8.0)"), std::string::npos);
}

TEST_F(ServirTest, HandshakeRecusadoTerminaComStatusUm) {
  ref_->recusarProximoHandshake("dispositivo em manutencao");
  iniciar({"-sem-browser", "-sem-update"});
  auto [status, saida] = fim();
  EXPECT_EQ(status, 1) << saida;
  EXPECT_NE(saida.find("bandeja nao subiu: sem bus de sessao (maquina sem desktop?): "),
            std::string::npos)
      << saida;
  EXPECT_NE(saida.find("vidudo parou: handshake recusado: dispositivo em manutencao\n"),
            std::string::npos)
      << saida;
}

// On a desktop's bus the served agent shows its tray item, and its menu acts on the agent.
TEST_F(ServirTest, BandejaNoBusDeSessaoPausaOAgente) {
  // A bus that starts no services, so the file vault stays the one in use.
  {
    std::ofstream(home_ / "bus.conf")
        << "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>";
  }
  auto bus = executar({.programa = "dbus-daemon",
                       .argumentos = {"--config-file=" + (home_ / "bus.conf").string(), "--fork",
                                      "--print-address=1", "--print-pid=1"}});
  ASSERT_TRUE(bus && bus->ok());
  const std::string endereco = bus->saida.substr(0, bus->saida.find('\n'));
  struct PararBus {
    int pid;
    ~PararBus() { ::kill(pid, SIGTERM); }
  } pararBus{std::atoi(bus->saida.substr(bus->saida.find('\n') + 1).c_str())};

  iniciar({"-sem-browser", "-sem-update"}, endereco);
  const std::string nome = fmt::format("org.kde.StatusNotifierItem-{}-1", filho_->pid());
  ASSERT_TRUE(
      teste::esperarAte([&] { return log().find("HANDSHAKE OK") != std::string::npos; }, 20s))
      << log();
  EXPECT_NE(log().find("bandeja no ar: " + nome + " (menu em /MenuBar)"), std::string::npos);
  // No tray host on this bus yet: the first try says "not yet"; the no-tray hint waits for try 10.
  EXPECT_NE(log().find("bandeja: org.kde.StatusNotifierWatcher ainda nao respondeu ("),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("Para ver o estado desta maquina"), std::string::npos) << log();

  auto busctl = [&](std::vector<std::string> a) {
    a.insert(a.begin(), {"--address=" + endereco, "--"});
    return executar({.programa = "busctl", .argumentos = a});
  };
  auto arvore = busctl({"tree", nome});
  ASSERT_TRUE(arvore && arvore->ok());
  EXPECT_NE(arvore->saida.find("/StatusNotifierItem"), std::string::npos) << arvore->saida;
  EXPECT_NE(arvore->saida.find("/MenuBar"), std::string::npos) << arvore->saida;

  auto clique = busctl({"call", nome, "/MenuBar", "com.canonical.dbusmenu", "Event", "isvu", "14",
                        "clicked", "s", "", "0"});
  ASSERT_TRUE(clique && clique->ok());
  ASSERT_TRUE(
      teste::esperarAte([&] { return log().find("bandeja: PAUSADO ate ") != std::string::npos; }));
  auto recusado = ref_->enviarJob(disp_.cfg.DeviceID, "run-bandeja");
  ASSERT_TRUE(recusado) << recusado.error().mensagem();
  EXPECT_EQ((*recusado)["aceito"], false);
  auto rotulo =
      busctl({"call", nome, "/MenuBar", "com.canonical.dbusmenu", "AboutToShow", "i", "0"});
  ASSERT_TRUE(rotulo && rotulo->ok());
  auto estado = busctl(
      {"call", nome, "/MenuBar", "com.canonical.dbusmenu", "GetProperty", "is", "2", "label"});
  ASSERT_TRUE(estado && estado->ok());
  EXPECT_NE(estado->saida.find("Estado: online \\302\\267 PAUSADO ate "), std::string::npos)
      << estado->saida;

  ASSERT_EQ(::kill(filho_->pid(), SIGTERM), 0);
  EXPECT_EQ(fim().first, 0);
}

TEST_F(ServirTest, SinalAntesDaPrimeiraSessaoTemOEfeitoPadrao) {
  // A gateway address where nothing listens: sessions fail before saying hello.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t n = sizeof a;
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n), 0);
  ::close(s);
  disp_.cfg.GatewayURL = fmt::format("ws://127.0.0.1:{}", ntohs(a.sin_port));

  iniciar({"-sem-browser", "-sem-bandeja", "-sem-update"});
  ASSERT_TRUE(
      teste::esperarAte([&] { return log().find("canal caiu: dial ") != std::string::npos; }, 20s));
  ASSERT_EQ(::kill(filho_->pid(), SIGTERM), 0);
  auto [status, saida] = fim();
  EXPECT_EQ(status, 128 + SIGTERM) << saida;
}

// A keyring still locked when the agent starts: serve mode asks for it once, retries with its
// back-off and comes online when the key reads, without the re-pairing text and without ending.
TEST_F(ServirTest, ChaveiroTrancadoNaPartidaEsperaEEntra) {
  const auto bin = home_ / "bin";
  std::filesystem::create_directories(bin);
  const auto chave = home_ / ".zelto-agente" / fmt::format("chave-{}.pem", disp_.cfg.DeviceID);
  std::ofstream(bin / "secret-tool")
      << fmt::format(R"(#!/bin/sh
case "$1" in
  lookup) [ "$5" = __sonda__ ] && exit 1
          [ -e '{0}' ] || {{ : > '{0}'; exit 1; }}
          /bin/cat '{1}' ;;
  search) echo 'attribute.device = {2}' ;;
esac
)",
                     (home_ / "ja-tentou").string(), chave.string(), disp_.cfg.DeviceID);
  std::filesystem::permissions(bin / "secret-tool", std::filesystem::perms::owner_all);
  teste::Ambiente amb;
  amb.definir("PATH", bin.string() + ":" + std::getenv("PATH"));

  iniciar({"-sem-browser", "-sem-bandeja", "-sem-update"});
  ASSERT_TRUE(
      teste::esperarAte([&] { return log().find("HANDSHAKE OK") != std::string::npos; }, 20s))
      << log();
  const std::string l = log();
  EXPECT_NE(l.find("cofre bloqueado: desbloqueie o chaveiro da sessao"), std::string::npos) << l;
  EXPECT_NE(l.find("canal caiu: ler chave do cofre: secret-tool lookup: exit status 1 (a chave "
                   "existe, mas o chaveiro esta bloqueado) — reconectando em 2s"),
            std::string::npos)
      << l;
  EXPECT_EQ(l.find("pareamento"), std::string::npos) << l;
  EXPECT_TRUE(online());
  ASSERT_EQ(::kill(filho_->pid(), SIGTERM), 0);
  EXPECT_EQ(fim().first, 0);
}

TEST_F(ServirTest, ChromiumQueNaoSobeEFatal) {
  iniciar({"-sem-bandeja", "-sem-update", "-runtime", (home_ / "sem-runtime").string()});
  auto [status, saida] = fim();
  EXPECT_EQ(status, 1) << saida;
  EXPECT_NE(saida.find("FALHA AO SUBIR O CHROMIUM LOCAL: "), std::string::npos) << saida;
  EXPECT_FALSE(online());
}

}  // namespace
}  // namespace zelto::agente

namespace zelto::agente {
namespace {

// A figure of the last health report the gateway recorded; -1 before any.
std::int64_t figuraDaSaude(referencia::Referencia& ref, const char* chave) {
  auto ds = ref.dispositivos();
  if (!ds || ds->empty() || (*ds)[0].ultimaSaude.empty()) return -1;
  const auto j = nlohmann::json::parse((*ds)[0].ultimaSaude, nullptr, false);
  if (!j.is_object() || !j.contains("saude") || !j["saude"].is_object()) return -1;
  return j["saude"].value(chave, std::int64_t{-1});
}

bool processoVivo(std::int64_t pid) {
  auto stat = lerArquivo(fmt::format("/proc/{}/stat", pid));
  if (!stat) return false;
  // A zombie has ended; only its parent has not collected it yet.
  const auto fecha = stat->rfind(')');
  return fecha != std::string::npos && fecha + 2 < stat->size() && (*stat)[fecha + 2] != 'Z';
}

// The whole road of browser work: the agent in serve mode starts the real runtime, the gateway
// asks for a tunnel when a Playwright client connects to its browser endpoint, and the client
// drives Debian's Chromium on "the office's machine" to a page served on loopback.
TEST_F(ServirTest, PlaywrightPeloGatewayDirigeOChromiumDoAgente) {
  const auto rt = teste::runtimeMontado();
  if (!teste::runtimeCompleto(rt)) {
    GTEST_SKIP() << "runtime Playwright nao montado em " << rt << ": rode scripts/setup";
  }
  teste::ServidorFalso site;
  site.responder("/pagina", {.status = 200,
                             .corpo = "<!doctype html><title>escritorio</title><p>ola</p>",
                             .cabecalhos = {{"Content-Type", "text/html; charset=utf-8"}}});
  iniciar({"-sem-bandeja", "-sem-update", "-runtime", rt.string()});
  ASSERT_TRUE(
      teste::esperarAte([&] { return log().find("HANDSHAKE OK") != std::string::npos; }, 90s))
      << log();
  std::int64_t pidChromium = -1;
  ASSERT_TRUE(teste::esperarAte(
      [&] { return (pidChromium = figuraDaSaude(*ref_, "chromiumPid")) > 0; }, 10s));

  const auto script = home_ / "cliente.cjs";
  std::ofstream(script) << R"(
const { chromium } = require(process.argv[2]);
const fim = new Promise((resolve) => process.on('SIGTERM', resolve));
(async () => {
  const browser = await chromium.connect(process.argv[3], { timeout: 60000 });
  const page = await browser.newPage();
  await page.goto(process.argv[4]);
  console.log(await page.title());
  await fim;
  await browser.close();
})().catch((e) => { console.error(e); process.exit(1); });
)";
  OpcoesProcesso op;
  op.programa = (rt / "node/bin/node").string();
  op.argumentos = {script.string(), (rt / "node_modules/playwright-core").string(),
                   ref_->urlNavegador(disp_.cfg.DeviceID), site.url("/pagina")};
  op.erroPara = STDERR_FILENO;
  auto cliente = Processo::iniciar(op);
  ASSERT_TRUE(cliente) << cliente.error().mensagem();
  std::string titulo;
  for (char c; ::read(cliente->saida(), &c, 1) == 1 && c != '\n';) titulo.push_back(c);
  EXPECT_EQ(titulo, "escritorio") << log();

  // A new session reports its health at once: drop the channel and read the next report.
  auto contextosDepoisDeReconectar = [&]() -> std::int64_t {
    const auto antes = log().size();
    auto ds0 = ref_->dispositivos();
    const std::string saudeAntes = ds0 && !ds0->empty() ? (*ds0)[0].ultimaSaudeEm : "";
    if (!ref_->fecharSessao(disp_.cfg.DeviceID)) return -1;
    if (!teste::esperarAte([&] { return log().find("HANDSHAKE OK", antes) != std::string::npos; },
                           30s)) {
      return -1;
    }
    std::int64_t n = -1;
    teste::esperarAte(
        [&] {
          auto ds = ref_->dispositivos();
          if (!ds || ds->empty() || !(*ds)[0].online) return false;
          if ((*ds)[0].ultimaSaudeEm == saudeAntes) return false;  // the new session's report
          n = figuraDaSaude(*ref_, "contextosAtivos");
          return n >= 0;
        },
        10s);
    return n;
  };
  EXPECT_EQ(contextosDepoisDeReconectar(), 1) << log();
  ::kill(cliente->pid(), SIGTERM);
  EXPECT_EQ(cliente->esperar(), 0);
  ASSERT_TRUE(teste::esperarAte(
      [&] { return log().find("cano fechado nonce=") != std::string::npos; }, 10s))
      << log();
  EXPECT_EQ(contextosDepoisDeReconectar(), 0) << log();

  // A killed agent leaves no browser behind.
  filho_->matar();
  filho_->esperar();
  EXPECT_TRUE(teste::esperarAte([&] { return !processoVivo(pidChromium); }, 15s));
}

}  // namespace
}  // namespace zelto::agente
