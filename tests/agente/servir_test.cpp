// Serve mode of the built zelto-vidudo, run as a child with its own HOME against the in-process
// reference service: how it ends on signals, on a refused handshake and on a browser that does
// not start, and what it leaves on disk.

#include <csignal>
#include <filesystem>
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
#include "referencia/referencia.h"

extern char** environ;

namespace zelto::agente {
namespace {

using namespace std::chrono_literals;

class ServirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() /
            fmt::format("servir_test_{}_{}", ::getpid(), contador_++);
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    referencia::Opcoes o;
    o.dados = home_ / "referencia";
    auto r = referencia::Referencia::iniciar(o);
    ASSERT_TRUE(r) << r.error().mensagem();
    ref_ = std::move(*r);
    auto d = teste::parearNaReferencia(*ref_);
    ASSERT_TRUE(d) << d.error().mensagem();
    disp_ = std::move(*d);
  }
  void TearDown() override {
    if (filho_) filho_->matar();
    filho_.reset();
    ref_.reset();
    std::filesystem::remove_all(home_);
  }

  // The agent with this HOME and the file vault; the rest of the environment as the test's.
  void iniciar(std::vector<std::string> argumentos) {
    ASSERT_TRUE(teste::instalarNoHome(home_, disp_));
    std::vector<std::string> ambiente;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string v = *e;
      if (v.starts_with("HOME=") || v.starts_with("ZELTO_")) continue;
      ambiente.push_back(v);
    }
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

  static inline int contador_ = 0;
  std::filesystem::path home_;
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
  ASSERT_EQ(::kill(filho_->pid(), SIGTERM), 0);
  auto [status, saida] = fim();
  EXPECT_EQ(status, 0) << saida;
  EXPECT_TRUE(teste::esperarAte([&] { return !online(); }));
  EXPECT_EQ(saida.find("canal caiu"), std::string::npos) << saida;
  // The local state file was written at start.
  EXPECT_NE(saida.find("hello enviado (agentVersion=0.8.0)"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(home_ / ".zelto-agente" / "estado.json"));
}

TEST_F(ServirTest, HandshakeRecusadoTerminaComStatusUm) {
  ref_->recusarProximoHandshake("dispositivo em manutencao");
  iniciar({"-sem-browser", "-sem-update"});
  auto [status, saida] = fim();
  EXPECT_EQ(status, 1) << saida;
  EXPECT_NE(saida.find("bandeja nao subiu: bandeja ainda nao disponivel neste agente"),
            std::string::npos)
      << saida;
  EXPECT_NE(saida.find("vidudo parou: handshake recusado: dispositivo em manutencao\n"),
            std::string::npos)
      << saida;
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

TEST_F(ServirTest, ChromiumQueNaoSobeEFatal) {
  iniciar({"-sem-bandeja", "-sem-update", "-runtime", (home_ / "sem-runtime").string()});
  auto [status, saida] = fim();
  EXPECT_EQ(status, 1) << saida;
  EXPECT_NE(saida.find("FALHA AO SUBIR O CHROMIUM LOCAL: "), std::string::npos) << saida;
  EXPECT_FALSE(online());
}

}  // namespace
}  // namespace zelto::agente
