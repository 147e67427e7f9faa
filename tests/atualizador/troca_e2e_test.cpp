// The real thing with two builds of the agent: the old one serves against the reference service,
// which publishes the new build signed with its release key; the new one confirms at the gateway
// and the old one exits 0. Then a release that exits at once is rolled back and refused.

#include <csignal>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "apoio.h"
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "atualizador/instalacao.h"
#include "base/arquivo.h"
#include "base/processo.h"
#include "fakes/dispositivo_referencia.h"
#include "fakes/esperar.h"
#include "fakes/runtime_montado.h"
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
    auto r = zelto::teste::iniciarReferenciaPareada({.dados = tmp_ / "referencia"});
    ASSERT_TRUE(r) << r.error().mensagem();
    ref_ = std::move(r->ref);
    disp_ = std::move(r->disp);
    ASSERT_EQ(ref_->chavePublicaRelease(), ZELTO_CHAVE_RELEASE_TESTE);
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
  void iniciar(std::vector<std::string> argumentos = {"-sem-browser", "-sem-bandeja",
                                                      "-update-intervalo", "1s"},
               const std::vector<std::string>& outrasVariaveis = {}) {
    std::vector<std::string> ambiente;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string v = *e;
      if (!v.starts_with("HOME=") && !v.starts_with("ZELTO_") && !v.starts_with("NOTIFY_SOCKET=")) {
        ambiente.push_back(v);
      }
    }
    ambiente.push_back("HOME=" + home_.string());
    ambiente.push_back("ZELTO_VIDUDO_COFRE=arquivo");
    ambiente.insert(ambiente.end(), outrasVariaveis.begin(), outrasVariaveis.end());
    auto p = Processo::iniciar({.programa = exe().string(),
                                .argumentos = std::move(argumentos),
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
  void despublicar(const std::string& versao) {
    fs::rename(tmp_ / "referencia" / "releases" / versao, tmp_ / ("retirada-" + versao));
  }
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
  // The update loop's own line comes after the installer's "ROLLBACK OK": wait for the last.
  ASSERT_TRUE(zelto::teste::esperarAte(
      [&] { return log().find("atualizacao para 9.9.9 nao vingou") != std::string::npos; }, 60s))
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

// The processes whose command line holds `marca`.
std::vector<pid_t> processosCom(const std::string& marca) {
  std::vector<pid_t> v;
  for (auto& e : fs::directory_iterator("/proc")) {
    const std::string nome = e.path().filename().string();
    if (nome.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmd = lerArquivo(e.path() / "cmdline");
    if (!cmd || cmd->find(marca) == std::string::npos) continue;
    auto stat = lerArquivo(e.path() / "stat");  // a zombie has ended already
    if (stat && stat->find(") Z") != std::string::npos) continue;
    v.push_back(std::stoi(nome));
  }
  return v;
}

std::size_t contar(const std::string& texto, const std::string& parte) {
  std::size_t n = 0;
  for (auto i = texto.find(parte); i != std::string::npos; i = texto.find(parte, i + 1)) ++n;
  return n;
}

// Each outcome of an attempt, in one agent with its browser and a WhatsApp client, and what runs
// afterwards: the channel online at the gateway, one browser runtime, one client on the store. A
// folder that takes no update stops nothing; a refused download and a version that never
// confirms bring everything back; after that rollback a higher version installs in the same
// process, and the login unit is handed to it.
TEST_F(TrocaE2eTest, DesfechosDeUmaTentativaEOQueRodaDepois) {
  const fs::path rt = zelto::teste::runtimeMontado();
  if (!zelto::teste::runtimeCompleto(rt)) GTEST_SKIP() << "runtime nao montado em " << rt;
  const fs::path wa = tmp_ / "wa";
  fs::create_directories(wa);
  ASSERT_TRUE(gravarAtomico(wa / "roteiro.json", "{}"));
  ASSERT_TRUE(
      gravarAtomico(wa / "cliente",
                    fmt::format("#!/bin/sh\nexec python3 {}/tests/whatsapp/cliente_duplo.py "
                                "--roteiro {}/roteiro.json --registro {}/registro.jsonl "
                                "\"$@\"\n",
                                ZELTO_FONTE, wa.string(), wa.string()),
                    fs::perms(0755)));
  // A linked device's store, so that the client runs from the start (an empty one would wait
  // for the first request).
  fs::create_directories(dirConfig() / "whatsapp-store");
  ASSERT_TRUE(gravarAtomico(dirConfig() / "whatsapp-store" / "dispositivo", "{}"));
  teste::UnidadeFalsa gerente(tmp_ / "notify");
  iniciar({"-sem-bandeja", "-update-intervalo", "1s", "-runtime", rt.string()},
          {"ZELTO_WHATSAPP_CLIENTE=" + (wa / "cliente").string(),
           "NOTIFY_SOCKET=" + gerente.caminho().string()});
  const std::string marcaWa = (wa / "roteiro.json").string();
  const std::string marcaBrowser = (rt / "launch-server.mjs").string();
  std::vector<pid_t> browser, clientes;
  // What runs afterwards; `mesmos`: the very processes seen before, else both new ones.
  auto tudoNoAr = [&](const std::string& versao, bool mesmos) {
    const auto b = processosCom(marcaBrowser), c = processosCom(marcaWa);
    if (!online(versao) || b.size() != 1 || c.size() != 1) return false;
    if (mesmos ? (b != browser || c != clientes) : (b == browser || c == clientes)) return false;
    browser = b;
    clientes = c;
    return true;
  };
  ASSERT_TRUE(zelto::teste::esperarAte([&] { return tudoNoAr("0.8.0", false); }, 60s)) << log();

  // A folder that cannot take the new file: one line, and nothing stops, however many checks.
  const fs::path novo = exe().string() + ".novo";
  fs::create_directories(novo / "ocupado");
  publicar("0.8.5", "#!/bin/sh\nexit 0\n");
  ASSERT_TRUE(zelto::teste::esperarAte(
      [&] { return log().find("atualizacao para 0.8.5 adiada") != std::string::npos; }, 30s))
      << log();
  EXPECT_FALSE(zelto::teste::esperarAte(
      [&] { return log().find("ATUALIZACAO DISPONIVEL") != std::string::npos; }, 3s));
  EXPECT_EQ(contar(log(),
                   "atualizacao para 0.8.5 adiada, nada foi parado: a pasta do programa "
                   "nao aceita a troca (remove " +
                       novo.string()),
            1u)
      << log();
  EXPECT_TRUE(tudoNoAr("0.8.0", true));
  EXPECT_EQ(log().find("canal caiu"), std::string::npos);
  fs::remove_all(novo);

  // A refused download: everything comes back (new browser, new client), the version is not
  // refused.
  ref_->falharRota({.metodo = "GET",
                    .caminho = "/api/agentes/release/artefato/",
                    .status = 503,
                    .corpo = "manutencao",
                    .vezes = 0});
  ASSERT_TRUE(zelto::teste::esperarAte(
      [&] {
        return log().find("nao vingou: artefato respondeu HTTP 503: manutencao") !=
               std::string::npos;
      },
      30s))
      << log();
  despublicar("0.8.5");
  ref_->limparFalhas();
  ASSERT_TRUE(zelto::teste::esperarAte([&] { return tudoNoAr("0.8.0", false); }, 60s)) << log();
  EXPECT_THAT(log(), HasSubstr("[WA] cliente whatsapp retomado"));
  Instalador inst(OpcoesInstalacao{.dirConfig = dirConfig()});
  EXPECT_TRUE(inst.lerRecusadas().empty());

  // A version that never confirms: rolled back and refused, everything back again.
  publicar("0.8.5", "#!/bin/sh\nexit 0\n");
  ASSERT_TRUE(zelto::teste::esperarAte(
      [&] { return log().find("versao 0.8.5 recusada por nao subir") != std::string::npos; }, 60s))
      << log();
  ASSERT_TRUE(zelto::teste::esperarAte([&] { return tudoNoAr("0.8.0", false); }, 60s)) << log();
  EXPECT_EQ(inst.lerRecusadas(), std::set<std::string>{"0.8.5"});

  // Rolled back in this very process, a higher version installs and confirms; the client of the
  // old one has ended before the new one starts, and the unit's main process is the new one.
  publicar(ZELTO_VERSAO_TESTE, lerArquivo(kNovo).value());
  auto fim = std::async(std::launch::async, [this] { return velho_->esperar(); });
  ASSERT_EQ(fim.wait_for(120s), std::future_status::ready) << log();
  EXPECT_EQ(fim.get(), 0) << log();
  ASSERT_TRUE(zelto::teste::esperarAte([&] { return tudoNoAr(ZELTO_VERSAO_TESTE, false); }, 60s))
      << log();
  const std::string l = log();
  EXPECT_LT(l.rfind("[WA] cliente whatsapp suspenso"),
            l.find(fmt::format("subindo a versao {} (tentativa 1 de 2)", ZELTO_VERSAO_TESTE)));
  const auto novos = processosCom(exe().string());
  ASSERT_EQ(novos.size(), 1u);
  EXPECT_THAT(gerente.mensagens(),
              ::testing::ElementsAre(fmt::format("MAINPID={}", novos[0]), "BARRIER=1"));
  EXPECT_THAT(l, HasSubstr(fmt::format("unidade systemd: o processo principal agora e o pid {}",
                                       novos[0])));
}

}  // namespace
}  // namespace zelto::atualizador
