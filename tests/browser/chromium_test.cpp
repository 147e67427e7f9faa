#include "browser/chromium.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/log.h"
#include "fakes/esperar.h"
#include "fakes/log_capturado.h"
#include "fakes/relogio_falso.h"
#include "fakes/temporario.h"

namespace zelto::browser {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void gravar(const fs::path& p, const std::string& texto, bool executavel = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << texto;
  if (executavel) fs::permissions(p, fs::perms::owner_all, fs::perm_options::add);
}

std::string ler(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// True when pid no longer runs: gone, or a zombie nobody reaped yet.
bool processoAcabou(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return true;
  std::string linha;
  std::getline(f, linha);
  const auto fecha = linha.rfind(')');
  return fecha == std::string::npos || linha.size() < fecha + 3 || linha[fecha + 2] == 'Z';
}

// Restores an environment variable when the test ends.
class VariavelTemporaria {
 public:
  VariavelTemporaria(const char* nome, const char* valor) : nome_(nome) {
    if (const char* v = std::getenv(nome)) antes_ = v;
    if (valor != nullptr) {
      ::setenv(nome, valor, 1);
    } else {
      ::unsetenv(nome);
    }
  }
  ~VariavelTemporaria() {
    if (antes_) {
      ::setenv(nome_, antes_->c_str(), 1);
    } else {
      ::unsetenv(nome_);
    }
  }

 private:
  const char* nome_;
  std::optional<std::string> antes_;
};

constexpr const char* kAnuncioBom =
    R"({"ws":"ws://127.0.0.1:5/segredo","pid":42,"playwrightVersion":"1.2.3"})";

// A runtime directory whose "node" is a shell script that records how it was called and runs
// launch-server.mjs as a shell script, so each test writes the runtime's behaviour in sh.
class ChromiumTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }

  void node(const fs::path& onde) {
    gravar(onde,
           "#!/bin/sh\nprintf '%s\\n' \"$0\" > \"$(dirname \"$1\")/node-usado\"\nexec /bin/sh "
           "\"$@\"\n",
           true);
  }
  // The script records its pid first, so a test can tell whether the child was killed.
  void script(const std::string& corpo) {
    gravar(dir_ / "launch-server.mjs", "echo $$ > pid\n" + corpo + "\n");
  }
  pid_t pidDoFilho() { return static_cast<pid_t>(std::stol(ler(dir_ / "pid"))); }

  std::vector<std::string> log() { return log_.linhas(); }
  bool logContem(std::string_view trecho) {
    for (const auto& l : log()) {
      if (l.find(trecho) != std::string::npos) return true;
    }
    return false;
  }

  teste::DiretorioTemporario tmp_;
  fs::path raiz_ = tmp_.raiz(), dir_ = raiz_ / "rt";
  teste::LogCapturado log_;
};

TEST_F(ChromiumTest, SemScriptFalhaSemIniciarNodeNemAvisar) {
  // No launch script and no Node of its own: had the launcher gone on, it would warn.
  auto c = subirChromium(dir_, Lancador(Variaveis::doProcesso()));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().mensagem(), "runtime Playwright nao encontrado em " +
                                      (dir_ / "launch-server.mjs").string() +
                                      " (use -runtime <dir> ou ZELTO_VIDUDO_RUNTIME)");
  EXPECT_TRUE(c.error().tem(Tipo::NaoEncontrado));
  EXPECT_TRUE(log().empty());

  node(dir_ / "node/bin/node");
  c = subirChromium(dir_, Lancador(Variaveis::doProcesso()));
  ASSERT_FALSE(c);
  EXPECT_FALSE(fs::exists(dir_ / "node-usado"));
}

TEST_F(ChromiumTest, EscolheONodeDoRuntimeOuOdoPath) {
  struct Caso {
    const char* nome;
    std::vector<std::string> nodes;  // relative to the runtime, or "PATH"
    std::string usado;
    bool aviso;
  };
  const Caso casos[] = {
      {"os dois", {"node/bin/node", "node/node"}, "node/bin/node", false},
      {"so node/node", {"node/node"}, "node/node", false},
      {"nenhum: o do PATH", {"PATH"}, "PATH", true},
  };
  const fs::path dirPath = raiz_ / "path";
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    fs::remove_all(dir_ / "node");
    fs::remove_all(dirPath);
    fs::remove(dir_ / "node-usado");
    log_.limpar();
    for (const auto& n : caso.nodes) node(n == "PATH" ? dirPath / "node" : dir_ / n);
    script(fmt::format("echo '{}'\nexec sleep 30", kAnuncioBom));
    const std::string path = dirPath.string() + ":" + std::getenv("PATH");
    VariavelTemporaria p("PATH", path.c_str());

    auto c = subirChromium(dir_, Lancador(Variaveis::doProcesso()));
    ASSERT_TRUE(c) << c.error().mensagem();
    const std::string esperado =
        caso.usado == "PATH" ? (dirPath / "node").string() : (dir_ / caso.usado).string();
    EXPECT_EQ(ler(dir_ / "node-usado"), esperado + "\n");
    EXPECT_EQ(nodeDoRuntime(dir_), caso.usado == "PATH" ? "node" : esperado);
    EXPECT_EQ(logContem("ATENCAO: runtime sem Node proprio em " + dir_.string() +
                        " — caindo no `node` do PATH (instalacao incompleta?)"),
              caso.aviso);
    c->parar();
  }
}

TEST_F(ChromiumTest, AnuncioComEspacosECRValeEPararMataONode) {
  node(dir_ / "node/bin/node");
  script(R"(printf '  {"WS":"ws://127.0.0.1:5/segredo","Pid":42,"PlaywrightVersion":"1.2.3"} \r\n'
exec sleep 30)");
  auto c = subirChromium(dir_, Lancador(Variaveis::doProcesso()));
  ASSERT_TRUE(c) << c.error().mensagem();
  EXPECT_EQ(c->WS, "ws://127.0.0.1:5/segredo");
  EXPECT_EQ(c->PID, 42);
  EXPECT_EQ(c->PlaywrightVersao, "1.2.3");
  ASSERT_TRUE(c->cmd);
  // The endpoint's path is the server's only lock: it stays out of the log.
  EXPECT_TRUE(
      logContem("Chromium local no ar: pid=42 playwright=1.2.3 endpoint=ws://127.0.0.1:5/***"));
  EXPECT_FALSE(logContem("segredo"));

  const pid_t filho = pidDoFilho();
  EXPECT_EQ(filho, c->cmd->pid());
  EXPECT_FALSE(processoAcabou(filho));
  std::optional<Chromium> vivo = *c;
  parar(vivo);
  parar(vivo);  // twice is harmless
  EXPECT_TRUE(teste::esperarAte([&] { return processoAcabou(filho); }));
  parar(std::nullopt);
  Chromium{}.parar();
}

// A runtime that keeps writing after its announcement: far past a pipe's 64 KiB, which only a
// reader that drains it lets the script get through. A few lines reach the log, quoted and cut.
TEST_F(ChromiumTest, SaidaDepoisDoAnuncioEDrenadaEPoucasLinhasVaoAoLog) {
  node(dir_ / "node/bin/node");
  script(fmt::format(R"(echo '{}'
printf 'primeira \033[31mvermelha\n'
head -c 5000 /dev/zero | tr '\0' y; echo
yes 'inundacao de saida padrao' | head -c 1000000
touch fim
exec sleep 30)",
                     kAnuncioBom));
  auto c = subirChromium(dir_, Lancador(Variaveis::doProcesso()));
  ASSERT_TRUE(c) << c.error().mensagem();
  EXPECT_TRUE(teste::esperarAte([&] { return fs::exists(dir_ / "fim"); }, 10s))
      << "o runtime parou numa saida padrao cheia";
  auto linhas = [&] {
    std::vector<std::string> v;
    for (const auto& l : log()) {
      if (l.find("runtime na saida padrao: ") != std::string::npos) v.push_back(l);
    }
    return v;
  };
  EXPECT_TRUE(teste::esperarAte([&] { return linhas().size() == kLinhasDeSaidaNoLog + 1u; }));
  const auto v = linhas();
  ASSERT_EQ(v.size(), kLinhasDeSaidaNoLog + 1u);
  EXPECT_NE(v[0].find(R"(runtime na saida padrao: "primeira \x1b[31mvermelha")"), std::string::npos)
      << v[0];
  EXPECT_NE(v[1].find("\"" + std::string(kCorteLinhaDeSaida, 'y') + "\"\n"), std::string::npos)
      << v[1];
  EXPECT_NE(v.back().find("mais linhas descartadas"), std::string::npos);
  c->parar();
}

// Stopping asks first (SIGTERM, which the launch script handles by closing the browser and its
// profile) and kills only after the grace period; a runtime that had to be killed has its
// temporary folder, the profile inside, removed for it. Another run's folder stays.
TEST_F(ChromiumTest, PararPedeComSigtermEDepoisMataLevandoAPastaDoPerfil) {
  const fs::path tmp = raiz_ / "tmp";
  fs::create_directories(tmp / "zelto-runtime-outro");
  gravar(tmp / "zelto-runtime-outro/pid", "1");
  VariavelTemporaria t("TMPDIR", tmp.c_str());
  struct Caso {
    const char* nome;
    const char* trap;  // the script's answer to SIGTERM
    bool morto;        // it had to be killed
  };
  const Caso casos[] = {
      {"limpa sozinho", R"(trap 'rm -rf "$d"; exit 0' TERM)", false},
      {"ignora o SIGTERM", "trap '' TERM", true},
  };
  node(dir_ / "node/bin/node");
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    log_.limpar();
    script(fmt::format(R"(d="$TMPDIR/zelto-runtime-$$"; mkdir -p "$d/perfil"; printf $$ > "$d/pid"
{}
echo '{}'
while :; do sleep 0.05; done)",
                       caso.trap, kAnuncioBom));
    auto c = subirChromium(dir_, Lancador(Variaveis::doProcesso()));
    ASSERT_TRUE(c) << c.error().mensagem();
    const pid_t filho = pidDoFilho();
    const fs::path pasta = tmp / ("zelto-runtime-" + std::to_string(filho));
    ASSERT_TRUE(fs::exists(pasta / "perfil"));
    c->parar(300ms);
    EXPECT_TRUE(processoAcabou(filho));
    EXPECT_FALSE(fs::exists(pasta));
    EXPECT_EQ(logContem("runtime nao terminou em 300ms apos SIGTERM; encerrado com SIGKILL"),
              caso.morto);
  }
  EXPECT_TRUE(fs::exists(tmp / "zelto-runtime-outro/pid"));
}

TEST_F(ChromiumTest, FalhasDoAnuncioMatamOFilho) {
  struct Caso {
    const char* nome;
    std::string corpo;
    std::string erro;
    Tipo tipo;
  };
  const Caso casos[] = {
      {"localhost", R"(echo '{"ws":"ws://localhost:9/x","pid":1}'; exec sleep 30)",
       "launchServer nao esta em 127.0.0.1: ws://localhost:9/x", Tipo::Recusado},
      {"ipv6", R"(echo '{"ws":"ws://[::1]:9/x"}'; exec sleep 30)",
       "launchServer nao esta em 127.0.0.1: ws://[::1]:9/x", Tipo::Recusado},
      {"caixa diferente", R"(echo '{"ws":"WS://127.0.0.1:9/x"}'; exec sleep 30)",
       "launchServer nao esta em 127.0.0.1: WS://127.0.0.1:9/x", Tipo::Recusado},
      {"sem ws", R"(echo '{"pid":3}'; exec sleep 30)",
       "launchServer nao esta em 127.0.0.1: ", Tipo::Recusado},
      {"pid entre aspas", R"(echo '{"ws":"ws://127.0.0.1:9/x","pid":"3"}'; exec sleep 30)",
       R"(anuncio do runtime ilegivel ("{\"ws\":\"ws://127.0.0.1:9/x\",\"pid\":\"3\"}"): membro "pid" de tipo errado: texto (esperado inteiro))",
       Tipo::Invalido},
      {"sem quebra de linha e sai", R"(printf '%s' '{"ws":"ws://127.0.0.1:9/x"}'; exit 0)",
       "runtime nao anunciou o endpoint: EOF", Tipo::Outro},
      {"sai calado", "exit 3", "runtime nao anunciou o endpoint: EOF", Tipo::Outro},
  };
  node(dir_ / "node/bin/node");
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    fs::remove(dir_ / "pid");
    script(caso.corpo);
    auto c = subirChromium(dir_, Lancador(Variaveis::doProcesso()));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().mensagem(), caso.erro);
    EXPECT_TRUE(c.error().tem(caso.tipo));
    const pid_t filho = pidDoFilho();
    EXPECT_TRUE(teste::esperarAte([&] { return processoAcabou(filho); }));
  }
  EXPECT_FALSE(logContem("Chromium local no ar"));
}

TEST_F(ChromiumTest, SilencioAlemDoLimiteMataOFilho) {
  node(dir_ / "node/bin/node");
  script("exec sleep 30");
  teste::RelogioFalso relogio;
  OpcoesChromium op;
  op.relogio = &relogio;
  auto resultado = std::async(std::launch::async, [&] {
    return subirChromium(dir_, Lancador(Variaveis::doProcesso()), op);
  });
  ASSERT_TRUE(relogio.esperarDormentes(1));
  ASSERT_TRUE(teste::esperarAte([&] { return ler(dir_ / "pid").ends_with("\n"); }));
  relogio.avancar(59s);
  ASSERT_TRUE(relogio.esperarDormentes(1));
  EXPECT_EQ(resultado.wait_for(0s), std::future_status::timeout);
  relogio.avancar(1s);
  auto c = resultado.get();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().mensagem(), "runtime nao subiu em 60s");
  const pid_t filho = pidDoFilho();
  EXPECT_TRUE(teste::esperarAte([&] { return processoAcabou(filho); }));
}

TEST_F(ChromiumTest, LimiteEncurtadoUsaORelogioReal) {
  node(dir_ / "node/bin/node");
  script("exec sleep 30");
  OpcoesChromium op;
  op.limiteAnuncio = 150ms;
  auto c = subirChromium(dir_, Lancador(Variaveis::doProcesso()), op);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().mensagem(), "runtime nao subiu em 150ms");
}

TEST_F(ChromiumTest, FilhoRecebeAmbienteDiretorioEEntradas) {
  node(dir_ / "node/bin/node");
  script(fmt::format(R"(env > ambiente.txt
pwd > cwd.txt
readlink /proc/$$/fd/0 > entrada.txt
echo diagnostico-do-runtime >&2
echo '{}'
exec sleep 30)",
                     kAnuncioBom));
  VariavelTemporaria herdada(kVariavelNavegadores, "/herdado/browsers");
  VariavelTemporaria outra("ZELTO_TESTE_HERDADA", "sim");

  const fs::path arquivoLog = raiz_ / "vidudo.log";
  const int fd = ::open(arquivoLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  usarArquivoDeLog(fd);

  // A relative runtime directory still names the same place once the child runs inside it.
  const fs::path antes = fs::current_path();
  fs::current_path(raiz_);
  auto c = subirChromium("rt", Lancador(Variaveis::doProcesso()));
  fs::current_path(antes);
  usarArquivoDeLog(-1);
  ASSERT_TRUE(c) << c.error().mensagem();
  c->parar();

  std::vector<std::string> navegadores;
  bool temOutra = false;
  std::istringstream amb(ler(dir_ / "ambiente.txt"));
  for (std::string l; std::getline(amb, l);) {
    if (l.starts_with("PLAYWRIGHT_BROWSERS_PATH=")) navegadores.push_back(l);
    if (l == "ZELTO_TESTE_HERDADA=sim") temOutra = true;
  }
  EXPECT_EQ(navegadores,
            std::vector<std::string>{"PLAYWRIGHT_BROWSERS_PATH=" + (dir_ / "browsers").string()});
  EXPECT_TRUE(temOutra);
  EXPECT_EQ(ler(dir_ / "cwd.txt"), fs::canonical(dir_).string() + "\n");
  EXPECT_EQ(ler(dir_ / "entrada.txt"), "/dev/null\n");
  EXPECT_NE(ler(arquivoLog).find("diagnostico-do-runtime\n"), std::string::npos);
}

TEST_F(ChromiumTest, ProgramaQueNaoIniciaFalhaComSubirRuntime) {
  // A Node that cannot be executed.
  gravar(dir_ / "node/bin/node", "nao sou executavel");
  script("exit 0");
  auto c = subirChromium(dir_, Lancador(Variaveis::doProcesso()));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().mensagem().starts_with("subir runtime: ")) << c.error().mensagem();
}

TEST(DirRuntimeTest, PrimeiraRegraQueDaUmDiretorio) {
  const teste::DiretorioTemporario tmp;
  const fs::path raiz = tmp.raiz();
  VariavelTemporaria semVariavel(kVariavelRuntime, nullptr);
  const fs::path exe = raiz / "opt/a/bin/agente";
  fs::create_directories(exe.parent_path());

  EXPECT_EQ(dirRuntime("", Variaveis::doProcesso(), std::nullopt), fs::path("runtime"));
  EXPECT_EQ(dirRuntime("", Variaveis::doProcesso(), exe), fs::path("runtime"));
  fs::create_directories(raiz / "opt/a/runtime");
  EXPECT_EQ(dirRuntime("", Variaveis::doProcesso(), exe), raiz / "opt/a/runtime");
  // Any kind of entry counts, a plain file too.
  gravar(raiz / "opt/a/bin/runtime", "");
  EXPECT_EQ(dirRuntime("", Variaveis::doProcesso(), exe), raiz / "opt/a/bin/runtime");
  {
    VariavelTemporaria vazia(kVariavelRuntime, "");
    EXPECT_EQ(dirRuntime("", Variaveis::doProcesso(), exe), raiz / "opt/a/bin/runtime");
  }
  {
    VariavelTemporaria variavel(kVariavelRuntime, "rel/do-ambiente");
    EXPECT_EQ(dirRuntime("", Variaveis::doProcesso(), exe), fs::path("rel/do-ambiente"));
    EXPECT_EQ(dirRuntime("da-opcao/", Variaveis::doProcesso(), exe), fs::path("da-opcao/"));
  }
  // The real executable is this test binary; its neighbours decide, never an error.
  ASSERT_TRUE(executavelProprio());
  EXPECT_EQ(executavelProprio()->filename(), "testes_browser");
  EXPECT_FALSE(dirRuntime("", Variaveis::doProcesso()).empty());
}

TEST(EndpointParaLogTest, EscondeOCaminho) {
  EXPECT_EQ(endpointParaLog("ws://127.0.0.1:41235/3f9a0c"), "ws://127.0.0.1:41235/***");
  EXPECT_EQ(endpointParaLog("ws://127.0.0.1:41235/"), "ws://127.0.0.1:41235/");
  EXPECT_EQ(endpointParaLog("ws://127.0.0.1:41235"), "ws://127.0.0.1:41235");
  EXPECT_EQ(endpointParaLog(""), "");
}

}  // namespace
}  // namespace zelto::browser
