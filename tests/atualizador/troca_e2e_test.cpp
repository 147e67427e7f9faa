// The real thing with two builds of the agent: the old one serves against the reference service,
// which publishes the new build signed with its release key; the new one confirms at the gateway
// and the old one exits 0. Then a release that exits at once is rolled back and refused.

#include <csignal>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "atualizador/instalacao.h"
#include "base/arquivo.h"
#include "base/processo.h"
#include "fakes/dispositivo_referencia.h"
#include "fakes/esperar.h"
#include "fakes/temporario.h"
#include "referencia/referencia.h"

extern char** environ;

namespace zelto::atualizador {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class TrocaE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_ / "home";
    fs::create_directories(home_ / "bin");
    // The service signs with the key the two test builds carry.
    fs::create_directories(tmp_ / "referencia");
    ASSERT_TRUE(gravarAtomico(tmp_ / "referencia" / "release-ed25519.semente",
                              ZELTO_SEMENTE_RELEASE_TESTE));
    auto r = referencia::Referencia::iniciar({.dados = tmp_ / "referencia"});
    ASSERT_TRUE(r) << r.error().mensagem();
    ref_ = std::move(*r);
    ASSERT_EQ(ref_->chavePublicaRelease(), ZELTO_CHAVE_RELEASE_TESTE);
    auto d = zelto::teste::parearNaReferencia(*ref_);
    ASSERT_TRUE(d) << d.error().mensagem();
    disp_ = std::move(*d);
    ASSERT_TRUE(zelto::teste::instalarNoHome(home_, disp_));
    fs::copy_file(kAntigo, exe());
  }
  void TearDown() override {
    matarTodos();
    velho_.reset();
    ref_.reset();
  }
  // The new version runs on as the old one's child; end every process of this program file.
  void matarTodos() {
    for (auto& e : fs::directory_iterator("/proc")) {
      std::error_code ec;
      const std::string alvo = fs::read_symlink(e.path() / "exe", ec).string();
      if (!ec && alvo.starts_with(exe().string())) {
        ::kill(std::stoi(e.path().filename().string()), SIGKILL);
      }
    }
    if (velho_) {
      velho_->matar();
      velho_->esperar();
    }
  }
  // Serve mode of the program file, with this HOME and the file vault.
  void iniciar() {
    std::vector<std::string> ambiente;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string v = *e;
      if (!v.starts_with("HOME=") && !v.starts_with("ZELTO_")) ambiente.push_back(v);
    }
    ambiente.push_back("HOME=" + home_.string());
    ambiente.push_back("ZELTO_VIDUDO_COFRE=arquivo");
    auto p = Processo::iniciar(
        {.programa = exe().string(),
         .argumentos = {"-sem-browser", "-sem-bandeja", "-update-intervalo", "1s"},
         .ambiente = ambiente,
         .juntarErros = true,
         .morrerComPai = true});
    ASSERT_TRUE(p) << p.error().mensagem();
    velho_ = std::make_unique<Processo>(std::move(*p));
  }
  bool online(const std::string& versao) {
    auto d = dispositivo();
    return d && d->online && d->agentVersion == versao;
  }

  static inline const fs::path kAntigo = ZELTO_BINARIOS "/tests/atualizador/zelto-vidudo-teste";
  static inline const fs::path kNovo = ZELTO_BINARIOS "/tests/atualizador/zelto-vidudo-teste-novo";
  fs::path exe() const { return home_ / "bin" / "zelto-vidudo"; }
  fs::path dirConfig() const { return home_ / ".zelto-agente"; }
  std::string log() const { return lerArquivo(dirConfig() / "vidudo.log").value_or(""); }
  void publicar(const std::string& versao, const std::string& bytes) {
    // Made aside and renamed in, so the service never offers a release being written.
    const fs::path aparte = tmp_ / ("preparo-" + versao);
    fs::create_directories(aparte);
    ASSERT_TRUE(gravarAtomico(aparte / "zelto-vidudo-linux-amd64", bytes));
    fs::create_directories(tmp_ / "referencia" / "releases");
    fs::rename(aparte, tmp_ / "referencia" / "releases" / versao);
  }
  std::optional<referencia::Dispositivo> dispositivo() {
    auto ds = ref_->dispositivos();
    if (!ds || ds->empty()) return std::nullopt;
    return (*ds)[0];
  }

  zelto::teste::DiretorioTemporario tmp_;
  fs::path home_;
  std::unique_ptr<referencia::Referencia> ref_;
  zelto::teste::DispositivoPareado disp_;
  std::unique_ptr<Processo> velho_;
};

TEST_F(TrocaE2eTest, NovaVersaoConfirmaNoGatewayEVersaoQueNaoSobeVoltaERecusada) {
  iniciar();
  ASSERT_TRUE(zelto::teste::esperarAte([&] { return online("0.8.0"); }, 30s)) << log();
  EXPECT_THAT(log(), HasSubstr("auto-update ligado: canal estavel em " + ref_->urlBackend() +
                               ", checagem a cada 1s"));

  const std::string novo = lerArquivo(kNovo).value();
  publicar(ZELTO_VERSAO_TESTE, novo);
  // The old process exits 0 once the new one has confirmed; the new one runs on.
  auto fim = std::async(std::launch::async, [this] { return velho_->esperar(); });
  ASSERT_EQ(fim.wait_for(120s), std::future_status::ready) << log();
  EXPECT_EQ(fim.get(), 0) << log();
  ASSERT_TRUE(zelto::teste::esperarAte([&] { return online(ZELTO_VERSAO_TESTE); }, 30s)) << log();
  const std::string l = log();
  EXPECT_THAT(l, HasSubstr(fmt::format("ATUALIZACAO DISPONIVEL: 0.8.0 -> {}", ZELTO_VERSAO_TESTE)));
  EXPECT_THAT(l, HasSubstr("CONFERE com o manifesto"));
  EXPECT_THAT(l, HasSubstr(fmt::format("ATUALIZACAO CONFIRMADA: versao {} no ar e falando com o "
                                       "gateway (anterior 0.8.0)",
                                       ZELTO_VERSAO_TESTE)));
  EXPECT_THAT(l, HasSubstr(fmt::format("ATUALIZACAO OK: 0.8.0 -> {} confirmada na tentativa 1",
                                       ZELTO_VERSAO_TESTE)));
  EXPECT_EQ(lerArquivo(exe()).value(), novo);
  EXPECT_EQ(lerArquivo(home_ / "bin" / "zelto-vidudo.anterior").value(),
            lerArquivo(kAntigo).value());
  Instalador inst(OpcoesInstalacao{.dirConfig = dirConfig()});
  ASSERT_TRUE(inst.lerEstadoAtualizacao());
  EXPECT_TRUE(inst.lerEstadoAtualizacao()->Confirmado);

  // A release that exits at once: two failed attempts, the program file back, the version refused.
  publicar("9.9.9", "#!/bin/sh\nexit 0\n");
  ASSERT_TRUE(
      zelto::teste::esperarAte([&] { return log().find("ROLLBACK OK") != std::string::npos; }, 60s))
      << log();
  const std::string depois = log();
  EXPECT_THAT(depois, HasSubstr("tentativa 1: a versao 9.9.9 morreu antes de confirmar (<nil>)"));
  EXPECT_THAT(depois, HasSubstr("tentativa 2: a versao 9.9.9 morreu antes de confirmar (<nil>)"));
  EXPECT_THAT(depois,
              HasSubstr(fmt::format("ROLLBACK OK: binario voltou para a versao {}; a versao "
                                    "9.9.9 fica na lista de recusadas",
                                    ZELTO_VERSAO_TESTE)));
  EXPECT_THAT(depois, HasSubstr("atualizacao para 9.9.9 nao vingou: versao 9.9.9 recusada por nao "
                                "subir"));
  EXPECT_EQ(inst.lerRecusadas(), std::set<std::string>{"9.9.9"});
  EXPECT_EQ(lerArquivo(exe()).value(), novo);
  EXPECT_FALSE(fs::exists(inst.caminhoEstadoAtualizacao()));
  // The agent goes on: it reconnects, and says once that the version stays refused.
  ASSERT_TRUE(zelto::teste::esperarAte(
      [&] {
        auto d = dispositivo();
        return d && d->online && log().find("versao 9.9.9 ja falhou em subir") != std::string::npos;
      },
      60s))
      << log();
}

// Power lost after the program file was swapped and before the new version confirmed: the next
// start runs the new version, which confirms the pending update at its first welcome.
TEST_F(TrocaE2eTest, SigkillEntreATrocaEAConfirmacao) {
  iniciar();
  ASSERT_TRUE(zelto::teste::esperarAte([&] { return online("0.8.0"); }, 30s)) << log();
  // The new version's welcome comes late, so the kill lands before it confirms (the restarted
  // one may get that late welcome instead).
  ref_->atrasarProximoEnvio("bemvindo", 5s);
  const std::string novo = lerArquivo(kNovo).value();
  publicar(ZELTO_VERSAO_TESTE, novo);
  ASSERT_TRUE(zelto::teste::esperarAte(
      [&] { return log().find("BINARIO TROCADO") != std::string::npos; }, 120s))
      << log();
  matarTodos();
  Instalador inst(OpcoesInstalacao{.dirConfig = dirConfig()});
  ASSERT_TRUE(inst.lerEstadoAtualizacao());
  EXPECT_FALSE(inst.lerEstadoAtualizacao()->Confirmado);
  EXPECT_EQ(lerArquivo(exe()).value(), novo);

  iniciar();
  ASSERT_TRUE(zelto::teste::esperarAte([&] { return online(ZELTO_VERSAO_TESTE); }, 30s)) << log();
  // Within the late welcome's delay and more.
  ASSERT_TRUE(zelto::teste::esperarAte(
      [&] { return inst.lerEstadoAtualizacao() && inst.lerEstadoAtualizacao()->Confirmado; }, 30s))
      << log();
  EXPECT_EQ(lerArquivo(home_ / "bin" / "zelto-vidudo.anterior").value(),
            lerArquivo(kAntigo).value());
}

}  // namespace
}  // namespace zelto::atualizador
