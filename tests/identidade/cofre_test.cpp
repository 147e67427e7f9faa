#include "identidade/cofre.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "identidade/config.h"
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/arquivo.h"
#include "base/log.h"
#include "base/processo.h"
#include "fakes/log_capturado.h"
#include "fakes/temporario.h"

namespace zelto::identidade {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPem =
    "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n"
    "-----END PRIVATE KEY-----\n";

const std::string kRecusa =
    "esta maquina nao tem Secret Service (libsecret) atendendo no bus da sessao; recuso gravar "
    "chave privada em arquivo. Instale gnome-keyring/KWallet, ou assuma o fallback com "
    "ZELTO_VIDUDO_COFRE=arquivo (o board vai mostrar o dispositivo como degradado)";

std::string ler(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The vault is handed its options: the fake secret-tool's path, the fallback declaration and
// the directory; nothing of the process's environment plays a part.
class CofreTest : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(tmp_ / "bin"); }

  OpcoesSecretTool secretTool() const {
    return {.programa = (tmp_ / "bin/secret-tool").string(), .limite = std::chrono::seconds(20)};
  }
  OpcoesCofre opcoes(bool fallback = false) const {
    return {.dirConfig = dir(), .fallbackArquivo = fallback, .secretTool = secretTool()};
  }
  fs::path dir() const { return tmp_ / "home/.zelto-agente"; }

  // The body runs under /bin/sh with only shell builtins and absolute paths available.
  void secretToolFalso(const std::string& corpo) {
    const fs::path p = tmp_ / "bin/secret-tool";
    std::ofstream(p) << "#!/bin/sh\necho \"$@\" >> '" << (tmp_ / "chamadas").string() << "'\n"
                     << corpo << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  std::vector<std::string> chamadas() {
    std::vector<std::string> v;
    std::ifstream f(tmp_ / "chamadas");
    for (std::string l; std::getline(f, l);) v.push_back(l);
    return v;
  }

  teste::DiretorioTemporario tmp_;
};

TEST_F(CofreTest, SondaDecideOModo) {
  struct Caso {
    const char* nome;
    const char* corpo;  // nullptr: no secret-tool at all
    bool fallback;      // ZELTO_VIDUDO_COFRE=arquivo declared
    ModoCofre esperado;
  };
  const Caso casos[] = {
      {"sem secret-tool", nullptr, false, ModoCofre::Nenhum},
      {"sem secret-tool, fallback", nullptr, true, ModoCofre::Arquivo},
      {"achou", "exit 0", false, ModoCofre::SecretService},
      {"falha muda", "exit 1", false, ModoCofre::SecretService},
      {"autolaunch", "echo 'secret-tool: Cannot autolaunch D-Bus without X11 $DISPLAY' >&2; exit 1",
       false, ModoCofre::Nenhum},
      {"autolaunch em maiusculas", "echo 'CANNOT AUTOLAUNCH D-BUS' >&2; exit 1", true,
       ModoCofre::Arquivo},
      {"nome nao fornecido",
       "echo 'The name org.freedesktop.secrets was not provided by any .service files' >&2; "
       "exit 1",
       false, ModoCofre::Nenhum},
      {"dbus na saida padrao", "echo 'erro de DBus'; exit 3", false, ModoCofre::Nenhum},
      {"bus morto", "echo 'secret-tool: Could not connect: No such file or directory' >&2; exit 1",
       true, ModoCofre::Arquivo},
      {"outra falha conta como disponivel", "echo 'No such secret item' >&2; exit 1", true,
       ModoCofre::SecretService},
      {"sucesso vence o texto", "echo 'cannot autolaunch'; exit 0", true, ModoCofre::SecretService},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    fs::remove(tmp_ / "bin/secret-tool");
    if (c.corpo) secretToolFalso(c.corpo);
    CofreMedido cofre(opcoes(c.fallback));
    EXPECT_EQ(cofre.emUso(), c.esperado);
  }
  // The probe looks up a placeholder item.
  EXPECT_EQ(chamadas().back(), "lookup servico zelto-agente device __sonda__");
}

// main builds the process's vault from ZELTO_VIDUDO_COFRE and the directory it resolved.
TEST_F(CofreTest, OpcoesDeclaramOFallbackSemCaixa) {
  for (const auto& [valor, declarado] :
       std::vector<std::pair<const char*, bool>>{{"ARQUIVO", true},
                                                 {"Arquivo", true},
                                                 {"arquivos", false},
                                                 {"", false},
                                                 {nullptr, false}}) {
    SCOPED_TRACE(valor ? valor : "(sem variavel)");
    const OpcoesCofre o = opcoesCofre(
        dir(), valor ? Variaveis({std::string("ZELTO_VIDUDO_COFRE=") + valor}) : Variaveis());
    EXPECT_EQ(o.fallbackArquivo, declarado);
    EXPECT_EQ(o.dirConfig, dir());
    EXPECT_EQ(o.secretTool.programa, "secret-tool");
  }
}

TEST_F(CofreTest, ModoMedidoUmaVezMesmoComChamadasSimultaneas) {
  secretToolFalso("exit 1");
  CofreMedido cofre(opcoes());
  std::vector<ModoCofre> vistos(8);
  {
    std::vector<std::jthread> ts;
    for (auto& v : vistos) ts.emplace_back([&] { v = cofre.emUso(); });
  }
  for (auto v : vistos) EXPECT_EQ(v, ModoCofre::SecretService);
  EXPECT_EQ(chamadas().size(), 1u);
  // The service going away later does not change this vault's mode.
  secretToolFalso("echo 'Cannot autolaunch D-Bus' >&2; exit 1");
  EXPECT_EQ(cofre.emUso(), ModoCofre::SecretService);
  EXPECT_EQ(chamadas().size(), 1u);
  EXPECT_EQ(CofreMedido(opcoes()).emUso(), ModoCofre::Nenhum);
}

TEST_F(CofreTest, ArquivoGuardaLeEApaga) {
  CofreMedido cofre(opcoes(true));
  ASSERT_EQ(cofre.emUso(), ModoCofre::Arquivo);
  const fs::path chave = tmp_ / "home/.zelto-agente/chave-dev-1.pem";
  EXPECT_EQ(CofreArquivo(dir()).caminho("dev-1"), chave);
  ASSERT_TRUE(cofre.guardarChave("dev-1", kPem));
  EXPECT_EQ(teste::modoDe(chave.parent_path()), 0700u);
  EXPECT_EQ(teste::modoDe(chave), 0600u);
  EXPECT_EQ(ler(chave), kPem);
  auto lida = cofre.lerChave("dev-1");
  ASSERT_TRUE(lida);
  EXPECT_EQ(*lida, kPem);
  ASSERT_TRUE(cofre.apagarChave("dev-1"));
  EXPECT_FALSE(fs::exists(chave));
  EXPECT_TRUE(cofre.apagarChave("dev-1"));
  EXPECT_TRUE(cofre.apagarChave("nunca-guardado"));
  auto sumiu = cofre.lerChave("dev-1");
  ASSERT_FALSE(sumiu);
  EXPECT_TRUE(sumiu.error().tem(Tipo::NaoEncontrado));
}

TEST_F(CofreTest, SemCofreRecusaGravarENaoEscreveNada) {
  CofreMedido cofre(opcoes());
  ASSERT_EQ(cofre.emUso(), ModoCofre::Nenhum);
  auto g = cofre.guardarChave("dev-1", kPem);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().mensagem(), kRecusa);
  EXPECT_FALSE(fs::exists(tmp_ / "home"));
  auto l = cofre.lerChave("dev-1");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().mensagem(),
            "esta maquina nao tem Secret Service (libsecret): nao ha de onde ler a chave");
  EXPECT_TRUE(cofre.apagarChave("dev-1"));
}

TEST_F(CofreTest, IdentificadorQueViraOpcaoOuCaminhoERecusado) {
  secretToolFalso("exit 1");
  for (const char* id : {"--collection=session", "-x", "../fora", "a/b"}) {
    SCOPED_TRACE(id);
    CofreMedido cofre(opcoes(true));
    auto g = cofre.guardarChave(id, kPem);
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().tem(Tipo::Invalido));
    EXPECT_FALSE(cofre.lerChave(id));
    EXPECT_FALSE(cofre.apagarChave(id));
  }
  for (const auto& c : chamadas()) EXPECT_EQ(c, "lookup servico zelto-agente device __sonda__");
}

TEST_F(CofreTest, SecretToolFalsoRecebeOsArgumentosEAChave) {
  const std::string guardado = (tmp_ / "guardado").string();
  secretToolFalso(R"(case "$1" in
  store) /bin/cat > ')" +
                  guardado + R"(' ;;
  lookup) [ "$5" = __sonda__ ] && exit 1; /bin/cat ')" +
                  guardado + R"(' ;;
  clear) : ;;
esac)");
  CofreMedido cofre(opcoes());
  ASSERT_EQ(cofre.emUso(), ModoCofre::SecretService);
  ASSERT_TRUE(cofre.guardarChave("dev-9", kPem));
  EXPECT_EQ(ler(guardado), kPem);
  auto lida = cofre.lerChave("dev-9");
  ASSERT_TRUE(lida) << lida.error().mensagem();
  EXPECT_EQ(*lida, kPem);
  ASSERT_TRUE(cofre.apagarChave("dev-9"));
  EXPECT_EQ(
      chamadas(),
      (std::vector<std::string>{
          "lookup servico zelto-agente device __sonda__",
          "store --label=ZELTO agente: chave privada P-256 do dispositivo servico "
          "zelto-agente device dev-9",
          "lookup servico zelto-agente device dev-9", "clear servico zelto-agente device dev-9"}));
  EXPECT_FALSE(fs::exists(tmp_ / "home"));
}

TEST_F(CofreTest, FalhasDoSecretToolViramTextosDoCofre) {
  secretToolFalso(R"(case "$1" in
  store) echo '  Cannot create an item in a locked collection ' >&2; exit 1 ;;
  lookup) [ "$5" = __sonda__ ] && exit 1; [ "$5" = vazio ] && { echo '  '; exit 0; }
          echo 'segredo que nao pode vazar' >&2; exit 4 ;;
  clear) echo 'nao deu'; exit 2 ;;
esac)");
  CofreMedido cofre(opcoes());
  auto g = cofre.guardarChave("d", kPem);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().mensagem(),
            "secret-tool store: exit status 1: Cannot create an item in a locked collection");
  auto l = cofre.lerChave("d");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().mensagem(), "secret-tool lookup: exit status 4");
  auto v = cofre.lerChave("vazio");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().mensagem(), "secret-tool lookup: nada guardado para o dispositivo vazio");
  auto a = cofre.apagarChave("d");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().mensagem(), "secret-tool clear: exit status 2: nao deu");
}

// A failed lookup means a missing key only when a search does not find the item either: a locked
// keyring whose prompt cannot be shown fails the lookup the same way, and it may open later.
TEST_F(CofreTest, LookupQueFalhaSoEFaltaDeChaveSeABuscaNaoAcha) {
  struct Caso {
    const char* nome;
    const char* busca;  // the fake's answer to "search"
    Tipo tipo;
    std::string texto;
  };
  const Caso casos[] = {
      {"trancada", "echo '[/1]'; echo 'attribute.device = d'", Tipo::Temporario,
       "secret-tool lookup: exit status 1 (a chave existe, mas o chaveiro esta bloqueado)"},
      {"ausente", "exit 1", Tipo::Outro, "secret-tool lookup: exit status 1"},
      {"busca muda", "exit 0", Tipo::Outro, "secret-tool lookup: exit status 1"},
      {"busca sem resposta", "/bin/sleep 30", Tipo::Temporario,
       "secret-tool lookup: exit status 1 (a chave existe, mas o chaveiro esta bloqueado)"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    secretToolFalso(std::string("case \"$1\" in\n  lookup) exit 1 ;;\n  search) ") + c.busca +
                    " ;;\nesac");
    OpcoesSecretTool st = secretTool();
    st.limite = std::chrono::milliseconds(300);
    auto l = CofreSecretService(st).lerChave("d");
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().mensagem(), c.texto);
    EXPECT_EQ(l.error().tipo(), c.tipo);
  }
  EXPECT_EQ(chamadas().back(), "search servico zelto-agente device d");
}

// A locked keyring waits on an unlock prompt that never comes: every run is cut at the limit,
// the command and what it started are killed, and the vault reads as unavailable.
TEST_F(CofreTest, SecretToolQueNaoTerminaEMortoNoLimite) {
  teste::LogCapturado capturado;
  // A child of the script holds the output pipe too: killing the script alone would not do.
  secretToolFalso(R"([ "$5" = __sonda__ ] && exit 1
/bin/sleep 30 &
/bin/sleep 30)");
  OpcoesSecretTool st = secretTool();
  st.limite = std::chrono::milliseconds(300);
  CofreSecretService cofre(st);
  const auto inicio = std::chrono::steady_clock::now();
  auto l = cofre.lerChave("dev-1");
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().tem(Tipo::Temporario));
  EXPECT_EQ(l.error().mensagem(),
            "secret-tool lookup: sem resposta em 300ms; processo encerrado (cofre indisponivel: "
            "chaveiro bloqueado esperando desbloqueio?)");
  auto g = cofre.guardarChave("dev-1", kPem);
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().tem(Tipo::Temporario));
  EXPECT_FALSE(cofre.apagarChave("dev-1"));
  // Three runs of 300 ms, not three of 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(10));
  {
    const auto log = capturado.linhas();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_NE(log[0].find("cofre indisponivel: secret-tool lookup sem resposta em 300ms"),
              std::string::npos)
        << log[0];
  }

  // A probe that hangs decides the mode too: no Secret Service, so the declared fallback.
  secretToolFalso("/bin/sleep 30");
  OpcoesCofre o = opcoes(true);
  o.secretTool.limite = std::chrono::milliseconds(300);
  EXPECT_EQ(CofreMedido(o).emUso(), ModoCofre::Arquivo);
}

// Real peers: a private session bus, with and without an unlocked gnome-keyring behind it.
class CofreRealTest : public CofreTest {
 protected:
  void SetUp() override {
    CofreTest::SetUp();
    amb_.definir("PATH", "/usr/bin:/bin");
    amb_.definir("HOME", (tmp_ / "home").string());
    for (const char* p : {"dbus-daemon", "gnome-keyring-daemon", "secret-tool"}) {
      if (!acharNoPath(p)) GTEST_SKIP() << p << " ausente";
    }
    for (const char* d : {"data", "cache", "run"}) {
      fs::create_directories(tmp_ / d);
      fs::permissions(tmp_ / d, fs::perms::owner_all);
    }
    amb_.definir("XDG_DATA_HOME", (tmp_ / "data").string());
    amb_.definir("XDG_CACHE_HOME", (tmp_ / "cache").string());
    amb_.definir("XDG_RUNTIME_DIR", (tmp_ / "run").string());
    amb_.apagar("DISPLAY");
    amb_.apagar("DBUS_SESSION_BUS_ADDRESS");
  }
  void TearDown() override {
    // The keyring daemon leaves when its bus goes away.
    if (pidBus_ > 0) ::kill(pidBus_, SIGTERM);
  }

  void subirBus(std::vector<std::string> argumentos) {
    argumentos.insert(argumentos.end(), {"--fork", "--print-address=1", "--print-pid=1"});
    OpcoesProcesso o;
    o.programa = "dbus-daemon";
    o.argumentos = std::move(argumentos);
    auto r = executar(o);
    ASSERT_TRUE(r) << r.error().mensagem();
    ASSERT_EQ(r->status, 0);
    std::istringstream linhas(r->saida);
    std::string endereco, pid;
    std::getline(linhas, endereco);
    std::getline(linhas, pid);
    pidBus_ = std::stoi(pid);
    amb_.definir("DBUS_SESSION_BUS_ADDRESS", endereco);
  }

  // A session bus with an unlocked gnome-keyring on it.
  void subirChaveiro() {
    ASSERT_NO_FATAL_FAILURE(subirBus({"--session"}));
    OpcoesProcesso o;
    o.programa = "gnome-keyring-daemon";
    o.argumentos = {"--unlock", "--components=secrets"};
    o.entrada = "senha-de-teste";
    auto chaveiro = executar(o);
    ASSERT_TRUE(chaveiro) << chaveiro.error().mensagem();
    ASSERT_EQ(chaveiro->status, 0);
  }

  OpcoesCofre opcoesReais(bool fallback = false) const {
    return {.dirConfig = dir(), .fallbackArquivo = fallback, .secretTool = {}};
  }

  // The real peers are found through the session's environment, as the agent finds them.
  teste::Ambiente amb_;
  pid_t pidBus_ = -1;
};

TEST_F(CofreRealTest, ChaveIdaEVoltaPeloSecretService) {
  ASSERT_NO_FATAL_FAILURE(subirChaveiro());
  CofreMedido cofre(opcoesReais());
  ASSERT_EQ(cofre.emUso(), ModoCofre::SecretService);
  ASSERT_TRUE(cofre.guardarChave("dev-real", kPem));
  auto lida = cofre.lerChave("dev-real");
  ASSERT_TRUE(lida) << lida.error().mensagem();
  EXPECT_EQ(*lida, kPem);
  auto outro = cofre.lerChave("dev-outro");
  ASSERT_FALSE(outro);
  EXPECT_TRUE(outro.error().mensagem().starts_with("secret-tool lookup: "))
      << outro.error().mensagem();
  ASSERT_TRUE(cofre.apagarChave("dev-real"));
  EXPECT_FALSE(cofre.lerChave("dev-real"));
  EXPECT_FALSE(fs::exists(tmp_ / "home"));
}

// The real keyring, locked with no prompt to show: the key is there but cannot be read yet.
TEST_F(CofreRealTest, ChaveiroTrancadoNaoEChaveAusente) {
  ASSERT_NO_FATAL_FAILURE(subirChaveiro());
  CofreMedido cofre(opcoesReais());
  ASSERT_EQ(cofre.emUso(), ModoCofre::SecretService);
  ASSERT_TRUE(cofre.guardarChave("dev-real", kPem));
  auto trancar =
      executar({.programa = "dbus-send",
                .argumentos = {"--session", "--dest=org.freedesktop.secrets", "--print-reply",
                               "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                               "array:objpath:/org/freedesktop/secrets/collection/login"}});
  ASSERT_TRUE(trancar && trancar->ok());

  auto trancada = cofre.lerChave("dev-real");
  ASSERT_FALSE(trancada);
  EXPECT_TRUE(trancada.error().tem(Tipo::Temporario)) << trancada.error().mensagem();
  auto ausente = cofre.lerChave("dev-outro");
  ASSERT_FALSE(ausente);
  EXPECT_FALSE(ausente.error().tem(Tipo::Temporario)) << ausente.error().mensagem();
}

// A bus address that leads nowhere is no Secret Service.
TEST_F(CofreRealTest, BusMortoNaoServe) {
  amb_.definir("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp_ / "sem-bus").string());
  EXPECT_EQ(CofreMedido(opcoesReais()).emUso(), ModoCofre::Nenhum);
}

TEST_F(CofreRealTest, BusSemSecretServiceNaoServe) {
  const fs::path conf = tmp_ / "bus.conf";
  std::ofstream(conf)
      << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=)"
      << tmp_.raiz().string() << R"(</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  subirBus({"--config-file=" + conf.string()});
  EXPECT_EQ(CofreMedido(opcoesReais()).emUso(), ModoCofre::Nenhum);
  EXPECT_EQ(CofreMedido(opcoesReais(true)).emUso(), ModoCofre::Arquivo);
}

TEST_F(CofreRealTest, SemBusDeSessaoNaoServe) {
  EXPECT_FALSE(secretToolDisponivel());
  EXPECT_EQ(CofreMedido(opcoesReais()).emUso(), ModoCofre::Nenhum);
}

}  // namespace
}  // namespace zelto::identidade
