#include "identidade/cofre.h"

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "identidade/config.h"
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/arquivo.h"
#include "base/processo.h"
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

// HOME and PATH point into a private directory; PATH holds only the fake secret-tool, if any.
class CofreTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_ / "bin");
    amb_.definir("HOME", (tmp_ / "home").string());
    amb_.definir("PATH", (tmp_ / "bin").string());
    amb_.apagar("ZELTO_VIDUDO_COFRE");
  }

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
  teste::Ambiente amb_;
};

TEST_F(CofreTest, SondaDecideOModo) {
  struct Caso {
    const char* nome;
    const char* corpo;  // nullptr: no secret-tool on PATH
    const char* variavel;
    ModoCofre esperado;
  };
  const Caso casos[] = {
      {"sem secret-tool", nullptr, nullptr, ModoCofre::Nenhum},
      {"sem secret-tool, fallback", nullptr, "ARQUIVO", ModoCofre::Arquivo},
      {"sem secret-tool, outro valor", nullptr, "arquivos", ModoCofre::Nenhum},
      {"achou", "exit 0", nullptr, ModoCofre::SecretService},
      {"falha muda", "exit 1", nullptr, ModoCofre::SecretService},
      {"autolaunch", "echo 'secret-tool: Cannot autolaunch D-Bus without X11 $DISPLAY' >&2; exit 1",
       nullptr, ModoCofre::Nenhum},
      {"autolaunch em maiusculas", "echo 'CANNOT AUTOLAUNCH D-BUS' >&2; exit 1", "Arquivo",
       ModoCofre::Arquivo},
      {"nome nao fornecido",
       "echo 'The name org.freedesktop.secrets was not provided by any .service files' >&2; "
       "exit 1",
       nullptr, ModoCofre::Nenhum},
      {"dbus na saida padrao", "echo 'erro de DBus'; exit 3", nullptr, ModoCofre::Nenhum},
      {"outra falha conta como disponivel",
       "echo 'Could not connect: No such file or directory' >&2; exit 1", "arquivo",
       ModoCofre::SecretService},
      {"sucesso vence o texto", "echo 'cannot autolaunch'; exit 0", "arquivo",
       ModoCofre::SecretService},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    fs::remove(tmp_ / "bin/secret-tool");
    if (c.corpo) secretToolFalso(c.corpo);
    if (c.variavel) {
      amb_.definir("ZELTO_VIDUDO_COFRE", c.variavel);
    } else {
      amb_.apagar("ZELTO_VIDUDO_COFRE");
    }
    Cofre cofre;
    EXPECT_EQ(cofre.emUso(), c.esperado);
  }
  // The probe looks up a placeholder item.
  EXPECT_EQ(chamadas().back(), "lookup servico zelto-agente device __sonda__");
}

TEST_F(CofreTest, ModoMedidoUmaVezMesmoComChamadasSimultaneas) {
  secretToolFalso("exit 1");
  Cofre cofre;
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
  EXPECT_EQ(Cofre().emUso(), ModoCofre::Nenhum);
}

TEST_F(CofreTest, NomesDosModos) {
  EXPECT_EQ(nomeDoCofre(ModoCofre::SecretService),
            "Secret Service do Linux (libsecret/secret-tool)");
  EXPECT_EQ(nomeDoCofre(ModoCofre::Arquivo),
            "ARQUIVO 0600 (fallback declarado: esta maquina nao tem Secret Service)");
  EXPECT_EQ(nomeDoCofre(ModoCofre::Nenhum), "sem cofre: nenhum Secret Service nesta maquina");
}

TEST_F(CofreTest, ArquivoGuardaLeEApaga) {
  amb_.definir("ZELTO_VIDUDO_COFRE", "ARQUIVO");
  Cofre cofre;
  ASSERT_EQ(cofre.emUso(), ModoCofre::Arquivo);
  const fs::path chave = tmp_ / "home/.zelto-agente/chave-dev-1.pem";
  EXPECT_EQ(caminhoChaveArquivo("dev-1"), chave);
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
  Cofre cofre;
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
  amb_.definir("ZELTO_VIDUDO_COFRE", "arquivo");
  for (const char* id : {"--collection=session", "-x", "../fora", "a/b"}) {
    SCOPED_TRACE(id);
    Cofre cofre;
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
  Cofre cofre;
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
  Cofre cofre;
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

// Real peers: a private session bus, with and without an unlocked gnome-keyring behind it.
class CofreRealTest : public CofreTest {
 protected:
  void SetUp() override {
    CofreTest::SetUp();
    amb_.definir("PATH", "/usr/bin:/bin");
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

  pid_t pidBus_ = -1;
};

TEST_F(CofreRealTest, ChaveIdaEVoltaPeloSecretService) {
  subirBus({"--session"});
  OpcoesProcesso o;
  o.programa = "gnome-keyring-daemon";
  o.argumentos = {"--unlock", "--components=secrets"};
  o.entrada = "senha-de-teste";
  auto chaveiro = executar(o);
  ASSERT_TRUE(chaveiro) << chaveiro.error().mensagem();
  ASSERT_EQ(chaveiro->status, 0);

  Cofre cofre;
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
  EXPECT_EQ(Cofre().emUso(), ModoCofre::Nenhum);
  amb_.definir("ZELTO_VIDUDO_COFRE", "arquivo");
  EXPECT_EQ(Cofre().emUso(), ModoCofre::Arquivo);
}

TEST_F(CofreRealTest, SemBusDeSessaoNaoServe) {
  EXPECT_FALSE(secretToolDisponivel());
  EXPECT_EQ(Cofre().emUso(), ModoCofre::Nenhum);
}

}  // namespace
}  // namespace zelto::identidade
