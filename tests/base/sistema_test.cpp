// Log, atomic files and child processes: the pieces that touch the operating system.
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/arquivo.h"
#include "base/log.h"
#include "base/processo.h"
#include "base/variaveis.h"
#include "fakes/esperar.h"
#include "fakes/log_capturado.h"
#include "fakes/temporario.h"

namespace zelto {
namespace {

namespace fs = std::filesystem;

class TempDirTest : public ::testing::Test {
 protected:
  static unsigned modo(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }
  teste::DiretorioTemporario tmp_;
  fs::path dir_ = tmp_.raiz();
};

using LogTest = TempDirTest;

TEST_F(LogTest, LinhaTemHoraMicrossegundosEQuebra) {
  std::vector<std::string> linhas;
  {
    teste::LogCapturado log;
    logar("hello enviado (agentVersion=0.8.0)");
    logf("canal caiu: {} — reconectando em {}", "x", "2s");
    logar("ja tem quebra\n");
    linhas = log.linhas();
  }
  ASSERT_EQ(linhas.size(), 3u);
  const std::regex forma(R"(^\d\d:\d\d:\d\d\.\d{6} hello enviado \(agentVersion=0\.8\.0\)\n$)");
  EXPECT_TRUE(std::regex_match(linhas[0], forma)) << linhas[0];
  EXPECT_NE(linhas[1].find("canal caiu: x — reconectando em 2s\n"), std::string::npos);
  EXPECT_EQ(teste::mensagemDoLog(linhas[2]), "ja tem quebra");
}

// The tests read messages through this parser, so it must refuse what is not a log line.
TEST(MensagemDoLogTest, SoLinhasComAFormaDoPrefixo) {
  struct Caso {
    const char* linha;
    std::optional<std::string> mensagem;
  } casos[] = {
      {"12:34:56.123456 ola\n", "ola"},
      {"12:34:56.123456 \n", ""},
      {"12:34:56.123456 a\nb\n", "a\nb"},
      {"12:34:56.123456 sem quebra", std::nullopt},
      {"12:34:56.12345 curta\n", std::nullopt},
      {"12:34:56,123456 virgula\n", std::nullopt},
      {"1x:34:56.123456 letra\n", std::nullopt},
      {"12:34:56.123456", std::nullopt},
      {"ola\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : casos) EXPECT_EQ(teste::mensagemDoLog(c.linha), c.mensagem) << c.linha;
}

TEST_F(LogTest, ArquivoRecebeLinhasInteirasDeVariasThreads) {
  const fs::path arq = dir_ / "vidudo.log";
  const int fd = ::open(arq.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Standard error goes to /dev/null for this test so the run's output stays readable.
  const int salvo = ::dup(STDERR_FILENO);
  const int nulo = ::open("/dev/null", O_WRONLY);
  ::dup2(nulo, STDERR_FILENO);
  usarArquivoDeLog(fd);
  EXPECT_EQ(arquivoDeLog(), fd);
  std::vector<std::jthread> ts;
  const std::string longa(3000, 'x');
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([t, &longa] {
      for (int i = 0; i < 200; ++i) logf("t{} i{} {}", t, i, longa);
    });
  }
  ts.clear();
  usarArquivoDeLog(-1);
  ::dup2(salvo, STDERR_FILENO);
  ::close(salvo);
  ::close(nulo);
  std::ifstream f(arq);
  std::string linha;
  int n = 0;
  const std::regex forma(R"(^\d\d:\d\d:\d\d\.\d{6} t\d i\d+ x{3000}$)");
  while (std::getline(f, linha)) {
    ++n;
    ASSERT_TRUE(std::regex_match(linha, forma)) << linha.substr(0, 80);
  }
  EXPECT_EQ(n, 800);
}

using ArquivoTest = TempDirTest;

TEST_F(ArquivoTest, GravarAtomicoSubstituiComOModoPedido) {
  const fs::path d = dir_ / "a" / "b";
  ASSERT_TRUE(criarDiretorio(d));
  EXPECT_EQ(modo(dir_ / "a"), 0700u);
  EXPECT_EQ(modo(d), 0700u);
  const fs::path f = d / "config.json";
  ASSERT_TRUE(gravarAtomico(f, "um"));
  EXPECT_EQ(modo(f), 0600u);
  ASSERT_TRUE(gravarAtomico(f, "dois", fs::perms(0755)));
  EXPECT_EQ(*lerArquivo(f), "dois");
  EXPECT_EQ(modo(f), 0755u);
  // No temporary is left behind.
  int n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(d)) ++n;
  EXPECT_EQ(n, 1);
}

TEST_F(ArquivoTest, ErrosDoSistemaComTextoETipo) {
  auto r = lerArquivo(dir_ / "nao-existe");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().tem(Tipo::NaoEncontrado));
  EXPECT_EQ(r.error().mensagem(),
            "open " + (dir_ / "nao-existe").string() + ": no such file or directory");
  ASSERT_TRUE(gravarAtomico(dir_ / "arquivo", "x"));
  auto d = criarDiretorio(dir_ / "arquivo" / "sub");
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().mensagem().find("not a directory"), std::string::npos);
  EXPECT_FALSE(gravarAtomico(dir_ / "sem" / "pai", "x"));
}

TEST(NomeSimplesTest, SoUmNomeSemCaminho) {
  for (const char* bom : {"a.txt", "chave-abc.pem", "...", ".oculto"})
    EXPECT_TRUE(nomeSimples(bom));
  for (std::string ruim : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                           std::string("/etc"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(nomeSimples(ruim));
  }
}

// The leftover of a writer killed before its rename, and nothing a target itself could be named.
TEST(TemporarioDeGravacaoTest, SoONomeQueOEscritorUsaAoLadoDoAlvo) {
  struct Caso {
    const char* nome;
    const char* alvo;
    bool temporario;
  } casos[] = {
      {"pendente.bin.tmp-Ab12Cd", "pendente.bin", true},
      {"pendente.bin.tmp-Ab12Cd", "pendente.json", false},
      {"pendente.bin.tmp-Ab12C", "pendente.bin", false},
      {"pendente.bin.tmp-Ab12Cde", "pendente.bin", false},
      {"abc.pdf.tmp-Ab12Cd", "", true},
      {"abc.tmp-Ab12Cd", "", true},
      {".tmp-Ab12Cd", "", false},
      {"abc.pdf", "", false},
  };
  for (const auto& c : casos) {
    EXPECT_EQ(temporarioDeGravacao(c.nome, c.alvo), c.temporario) << c.nome << " / " << c.alvo;
  }
}

using ProcessoTest = TempDirTest;

TEST_F(ProcessoTest, ArgumentosDiretorioAmbienteEEntrada) {
  OpcoesProcesso o;
  o.programa = "sh";
  o.argumentos = {"-c", "pwd; echo \"$ZZ\"; cat; echo erro >&2; exit 3", "x"};
  o.diretorio = dir_;
  o.ambiente = std::vector<std::string>{"ZZ=valor", "PATH=/usr/bin:/bin"};
  o.entrada = "da entrada";
  o.juntarErros = true;
  auto r = executar(o);
  ASSERT_TRUE(r) << r.error().mensagem();
  EXPECT_EQ(r->status, 3);
  EXPECT_EQ(r->textoFalha(), "exit status 3");
  EXPECT_EQ(r->saida, fs::canonical(dir_).string() + "\nvalor\nda entrada" + "erro\n");
}

TEST_F(ProcessoTest, ErroParaDescritorESemEntradaLeNulo) {
  const fs::path arq = dir_ / "err.txt";
  const int fd = ::open(arq.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  OpcoesProcesso o;
  o.programa = "/bin/sh";
  o.argumentos = {"-c", "cat; echo so-erro >&2; echo saida"};
  o.erroPara = fd;
  auto r = executar(o);
  ::close(fd);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->saida, "saida\n");
  EXPECT_EQ(*lerArquivo(arq), "so-erro\n");
}

TEST_F(ProcessoTest, ProgramaInexistenteEMatar) {
  auto r = executar({.programa = "programa-que-nao-existe-zelto"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().tem(Tipo::NaoEncontrado));
  EXPECT_EQ(r.error().mensagem(),
            "exec: \"programa-que-nao-existe-zelto\": executable file not found in $PATH");
  auto p = Processo::iniciar({.programa = "sleep", .argumentos = {"30"}});
  ASSERT_TRUE(p);
  EXPECT_GT(p->pid(), 0);
  p->matar();
  EXPECT_EQ(p->esperar(), 128 + 9);
  Execucao e{.status = 137};
  EXPECT_EQ(e.textoFalha(), "signal: killed");
}

TEST_F(ProcessoTest, FilhoQueNaoLeAEntradaNaoDerrubaOProcesso) {
  OpcoesProcesso o;
  o.programa = "true";
  o.entrada = std::string(4 << 20, 'x');
  auto r = executar(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 0);
}

// What a child of the launcher gets, seen from inside it.
TEST_F(ProcessoTest, OLancadorDaAoFilhoSoOQueAsOpcoesDizem) {
  // A descriptor of ours without CLOEXEC: the child must not inherit it.
  const int vazado = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(vazado, 3);
  const Lancador lancador(Variaveis({"PATH=/usr/bin:/bin", "ZZ=do lancador"}));
  struct Caso {
    const char* nome;
    OpcoesProcesso o;
    std::string esperado;
  };
  const Caso casos[] = {
      {"so os tres descritores padrao",
       {.programa = "sh", .argumentos = {"-c", "ls /proc/$$/fd"}},
       "0\n1\n2\n"},
      {"o ambiente vem das variaveis, nao do processo",
       {.programa = "env"},
       "PATH=/usr/bin:/bin\nZZ=do lancador\n"},
      {"ambiente proprio substitui o do lancador",
       {.programa = "env", .ambiente = std::vector<std::string>{"SO=este"}},
       "SO=este\n"},
      {"entrada nula", {.programa = "readlink", .argumentos = {"/proc/self/fd/0"}}, "/dev/null\n"},
      {"entrada em bytes chega por um socket",
       {.programa = "sh",
        .argumentos = {"-c", "readlink /proc/self/fd/0 | cut -c1-7; cat"},
        .entrada = "bytes"},
       "socket:\nbytes"},
      {"mascara", {.programa = "sh", .argumentos = {"-c", "umask"}, .mascara = 077}, "0077\n"},
      {"grupo proprio",
       {.programa = "sh",
        .argumentos = {"-c", "[ $(ps -o pgid= -p $$) -eq $$ ] && echo lider"},
        .grupoProprio = true},
       "lider\n"},
      {"erros num tubo a parte ficam fora da saida",
       {.programa = "sh", .argumentos = {"-c", "echo fora >&2; echo dentro"}, .errosEmTubo = true},
       "dentro\n"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    auto r = lancador.executar(c.o);
    ASSERT_TRUE(r) << r.error().mensagem();
    EXPECT_EQ(r->saida, c.esperado);
    EXPECT_EQ(r->status, 0);
  }
  ::close(vazado);
}

TEST_F(ProcessoTest, OLancadorAchaProgramasNoPathDasVariaveis) {
  fs::create_directories(dir_ / "bin");
  gravarAtomico(dir_ / "bin" / "ferramenta-zelto", "#!/bin/sh\necho achou\n");
  fs::permissions(dir_ / "bin" / "ferramenta-zelto", fs::perms::owner_all);
  const Lancador comDir(Variaveis({"PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin"}));
  EXPECT_EQ(comDir.acharNoPath("ferramenta-zelto"), dir_ / "bin" / "ferramenta-zelto");
  auto r = comDir.executar({.programa = "ferramenta-zelto"});
  ASSERT_TRUE(r) << r.error().mensagem();
  EXPECT_EQ(r->saida, "achou\n");
  const Lancador semDir(Variaveis({"PATH=/usr/bin:/bin"}));
  auto nao = semDir.executar({.programa = "ferramenta-zelto"});
  ASSERT_FALSE(nao);
  EXPECT_TRUE(nao.error().tem(Tipo::NaoEncontrado));
}

TEST_F(ProcessoTest, SocketDeEntradaNaoBloqueanteConversaComOFilho) {
  const Lancador lancador(Variaveis({"PATH=/usr/bin:/bin"}));
  auto p = lancador.iniciar({.programa = "sh",
                             .argumentos = {"-c", "read linha; echo \"eco $linha\"; sleep 30"},
                             .entradaSocket = true,
                             .naoBloqueante = true});
  ASSERT_TRUE(p) << p.error().mensagem();
  for (int fd : {p->saida(), p->entrada()}) {
    ASSERT_GE(fd, 0);
    EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  }
  // Nothing written yet: a read returns at once instead of blocking.
  char buf[64];
  EXPECT_EQ(::read(p->saida(), buf, sizeof buf), -1);
  EXPECT_EQ(errno, EAGAIN);
  ASSERT_EQ(::write(p->entrada(), "oi\n", 3), 3);
  std::string lido;
  while (lido.find('\n') == std::string::npos) {
    pollfd f{p->saida(), POLLIN, 0};
    ASSERT_EQ(::poll(&f, 1, 5000), 1);
    const ssize_t n = ::read(p->saida(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    lido.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(lido, "eco oi\n");
  // A wait that is stopped leaves the child running; the object still kills and reaps it.
  std::stop_source parar;
  parar.request_stop();
  EXPECT_EQ(p->esperar(parar.get_token()), std::nullopt);
  p->matar();
  EXPECT_EQ(p->esperarAte(std::chrono::steady_clock::now() + std::chrono::seconds(5)), 128 + 9);
}

// True when /proc shows pid as a process that ended and nobody reaped.
bool zumbi(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string linha;
  if (!std::getline(f, linha)) return false;
  const auto fecha = linha.rfind(')');
  return fecha != std::string::npos && fecha + 2 < linha.size() && linha[fecha + 2] == 'Z';
}
bool existe(pid_t pid) { return fs::exists("/proc/" + std::to_string(pid)); }

TEST_F(ProcessoTest, FilhosSoltosSaoColhidosENuncaMortos) {
  pid_t curto = -1, longo = -1;
  {
    const Lancador lancador(Variaveis({"PATH=/usr/bin:/bin"}));
    auto a = lancador.disparar({.programa = "true"});
    auto b = lancador.disparar({.programa = "sleep", .argumentos = {"30"}});
    ASSERT_TRUE(a && b);
    curto = *a;
    longo = *b;
    // The short one ends and stays a zombie until the launcher collects it.
    ASSERT_TRUE(teste::esperarAte([&] { return zumbi(curto) || !existe(curto); }));
    EXPECT_EQ(lancador.soltos(), 1u);  // collected on the way; the long one is still ours
    EXPECT_FALSE(existe(curto));
  }
  // The launcher is gone: the running child was neither killed nor left a zombie.
  EXPECT_TRUE(existe(longo));
  EXPECT_FALSE(zumbi(longo));
  ::kill(longo, SIGKILL);
  int st = 0;
  EXPECT_EQ(::waitpid(longo, &st, 0), longo);
}
}  // namespace
}  // namespace zelto

namespace zelto {
namespace {

TEST(VariaveisTest, LeComoOAgenteLeOAmbiente) {
  const Variaveis v({"HOME=/home/ana", "VAZIA=", "SEM_IGUAL", "=sem-nome", "DUAS=primeira",
                     "DUAS=segunda", "COM_IGUAL=a=b"});
  EXPECT_EQ(v.ler("HOME"), "/home/ana");
  EXPECT_EQ(v.ler("VAZIA"), std::nullopt);  // empty counts as unset
  EXPECT_EQ(v.ler("SEM_IGUAL"), std::nullopt);
  EXPECT_EQ(v.ler("DUAS"), "primeira");  // getenv's answer with a repeated name
  EXPECT_EQ(v.ler("COM_IGUAL"), "a=b");
  EXPECT_EQ(v.lerOu("AUSENTE", "/tmp"), "/tmp");
  EXPECT_EQ(v.entradas(), (std::vector<std::string>{"COM_IGUAL=a=b", "DUAS=primeira",
                                                    "HOME=/home/ana", "VAZIA="}));
}

}  // namespace
}  // namespace zelto
