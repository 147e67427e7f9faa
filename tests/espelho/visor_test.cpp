// The viewer program that every pass puts beside the read-me, run from a mirror that a real pass
// at the reference service wrote: searches, records and files over HTTP, hostile requests, the
// folder left byte for byte as it was (and served from a read-only mount), and real Chromium.

#include "visor/visor.h"

#include <csignal>
#include <fstream>
#include <map>
#include <set>

#include "tests/espelho/espelho_apoio.h"
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/processo.h"
#include "espelho/interno.h"
#include "fakes/cliente_http.h"
#include "fakes/http_cru.h"
#include "fakes/runtime_montado.h"

namespace zelto::teste {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

const fs::path kVisor = ZELTO_BINARIOS "/abrir-espelho";

// A running viewer: its address read from its first line of output.
class VisorRodando {
 public:
  explicit VisorRodando(OpcoesProcesso o) {
    auto p = Processo::iniciar(o);
    if (!p) {
      ADD_FAILURE() << p.error().mensagem();
      return;
    }
    processo_.emplace(std::move(*p));
    std::string linha;
    const auto prazo = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (linha.find('\n') == std::string::npos && std::chrono::steady_clock::now() < prazo) {
      pollfd f{processo_->saida(), POLLIN, 0};
      if (::poll(&f, 1, 200) <= 0) continue;
      char c;
      if (::read(processo_->saida(), &c, 1) != 1) break;
      linha += c;
    }
    primeira_ = linha;
    const auto inicio = linha.find("http://127.0.0.1:");
    if (inicio == std::string::npos) {
      ADD_FAILURE() << "sem endereco: " << linha;
      return;
    }
    endereco_ = linha.substr(inicio, linha.find('\n') - inicio);
    porta_ = std::stoi(endereco_.substr(17));
    token_ = endereco_.substr(endereco_.find("?t=") + 3);
  }
  bool ok() const { return porta_ != 0; }
  int porta() const { return porta_; }
  const std::string& endereco() const { return endereco_; }
  const std::string& primeiraLinha() const { return primeira_; }
  std::string host() const { return fmt::format("127.0.0.1:{}", porta_); }
  std::string cookie() const { return fmt::format("visor_{}={}", porta_, token_); }

  RespostaHttp get(const std::string& alvo, const std::string& extra = "") const {
    return pedirCru(porta_, fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nCookie: {}\r\n{}"
                                        "Connection: close\r\n\r\n",
                                        alvo, host(), cookie(), extra));
  }
  // Ctrl-C: the status and the rest of the output.
  std::pair<int, std::string> interromper() {
    processo_->sinalizar(SIGINT);
    std::string resto = processo_->lerTudo();
    return {processo_->esperar(), resto};
  }

 private:
  std::optional<Processo> processo_;
  std::string primeira_, endereco_, token_;
  int porta_ = 0;
};

// (consulta, chave) of every record a results page links to.
std::set<std::string> achados(const std::string& corpo) {
  std::set<std::string> r;
  const std::string marca = "href=\"/registro?e=1&amp;c=";
  for (auto i = corpo.find(marca); i != std::string::npos; i = corpo.find(marca, i + 1)) {
    const auto inicio = i + marca.size();
    const std::string link = corpo.substr(inicio, corpo.find('"', inicio) - inicio);
    const auto k = link.find("&amp;k=");
    r.insert(link.substr(0, k) + "/" + *visor::decodificar(link.substr(k + 7), true));
  }
  return r;
}

// Every entry under a folder: path, type, mode, size, change time and content digest.
std::vector<std::string> retrato(const fs::path& raiz) {
  std::vector<std::string> v;
  for (auto it = fs::recursive_directory_iterator(raiz); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string conteudo =
        S_ISREG(st.st_mode) ? cripto::shaHex(lerArquivo(it->path()).value_or("?")) : "";
    v.push_back(fmt::format("{} {:o} {} {}.{} {}", fs::relative(it->path(), raiz).string(),
                            st.st_mode, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                            conteudo));
  }
  std::sort(v.begin(), v.end());
  return v;
}

class VisorTest : public EspelhoTest {
 protected:
  void SetUp() override {
    node_ = acharNoPath("node");  // before the fixture narrows PATH
    EspelhoTest::SetUp();
    if (HasFatalFailure()) return;
    escreverConsulta("clientes", json::array({{{"id", "c1"},
                                               {"nome", "João Ação da Silva"},
                                               {"cidade", "São Paulo"},
                                               {"obs", "Ação de despejo"}},
                                              {{"id", "c2"},
                                               {"nome", "Maria Souza"},
                                               {"cidade", "Campinas"},
                                               {"obs", "revisão contratual pendente"}},
                                              {{"id", "c3"},
                                               {"nome", "Pedro Silva"},
                                               {"cidade", "Campinas"},
                                               {"obs", "contratual, depois revisão"}},
                                              {{"id", "x1"},
                                               {"nome", "<script>alert(1)</script>"},
                                               {"obs", "\"><img src=x onerror=alert(2)>"},
                                               {"<b>campo</b>", "valor hostil"}}}));
    escreverConsulta("processos",
                     json::array({{{"id", "p1"},
                                   {"numero", "0001234-56.2024.8.26.0100"},
                                   {"cliente", "Ana Silva"},
                                   {"assunto", "Cobrança de honorários"},
                                   {"partes", {{"autor", "Ana Silva"}, {"reu", "Banco X"}}},
                                   {"valores", {1, 2.5, "tres"}},
                                   {"urgente", true}}}));
    texto_ = "texto da peticao inicial\n";
    docx_ = std::string("PK\x03\x04 conteudo de um docx", 24);
    shaTexto_ = escreverBlob(texto_);
    shaDocx_ = escreverBlob(docx_);
    shaHtml_ = escreverBlob("<script>alert(3)</script>");
    shaSumiu_ = cripto::shaHex("ninguem serve este arquivo");
    escreverConsulta(
        "arquivos",
        json::array({{{"id", "a1"},
                      {"nome", "Petição inicial.txt"},
                      {"mimetype", "text/plain"},
                      {"sha256", shaTexto_}},
                     {{"id", "a2"},
                      {"nome", "Contrato Social.docx"},
                      {"mimetype",
                       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
                      {"sha256", shaDocx_}},
                     {{"id", "a3"},
                      {"nome", "pagina.html"},
                      {"mimetype", "text/html"},
                      {"sha256", shaHtml_}},
                     {{"id", "a4"},
                      {"nome", "sumiu.pdf"},
                      {"mimetype", "application/pdf"},
                      {"sha256", shaSumiu_}}}));
    auto o = opcoes();
    o.programaVisor = kVisor;
    auto p = espelho::sincronizarEspelho(clienteHttp(), cfg(), "", o);
    ASSERT_TRUE(p) << p.error().mensagem();
  }

  // The copy in the mirror root, run from elsewhere without arguments: it finds its own folder.
  VisorRodando iniciar(std::vector<std::string> args = {}) {
    return VisorRodando({.programa = (raiz() / "abrir-espelho").string(),
                         .argumentos = std::move(args),
                         .diretorio = tmp_.raiz(),
                         .morrerComPai = true});
  }

  std::optional<fs::path> node_;
  std::string texto_, docx_, shaTexto_, shaDocx_, shaHtml_, shaSumiu_;
};

TEST_F(VisorTest, PassadaPoeOVisorAoLadoDoLeiaMe) {
  const fs::path copia = raiz() / "abrir-espelho";
  struct stat st {};
  ASSERT_EQ(::stat(copia.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(lerArquivo(copia).value_or("a"), lerArquivo(kVisor).value_or("b"));

  // A different file there is replaced; the same one is left as it is.
  ASSERT_TRUE(gravarAtomico(copia, "velho"));
  auto o = opcoes();
  o.programaVisor = kVisor;
  ASSERT_TRUE(espelho::sincronizarEspelho(clienteHttp(), cfg(), "clientes", o));
  EXPECT_EQ(lerArquivo(copia).value_or("a"), lerArquivo(kVisor).value_or("b"));
  ::stat(copia.c_str(), &st);
  const auto inode = st.st_ino;
  ASSERT_TRUE(espelho::sincronizarEspelho(clienteHttp(), cfg(), "clientes", o));
  ::stat(copia.c_str(), &st);
  EXPECT_EQ(st.st_ino, inode);

  // Without the program beside the agent the pass says so once and still succeeds.
  o.programaVisor = tmp_ / "nao-ha";
  ASSERT_TRUE(espelho::sincronizarEspelho(clienteHttp(), cfg(), "clientes", o));
  EXPECT_EQ(linhasDeLogCom("espelho: abrir-espelho nao encontrado ao lado do agente ("), 1);
  EXPECT_EQ(lerArquivo(copia).value_or("a"), lerArquivo(kVisor).value_or("b"));
}

TEST_F(VisorTest, BuscaRegistroEArquivos) {
  auto v = iniciar();
  ASSERT_TRUE(v.ok());

  auto inicio = v.get("/");
  EXPECT_EQ(inicio.status, 200);
  EXPECT_THAT(inicio.corpo, HasSubstr("Escritório 1"));
  EXPECT_THAT(inicio.corpo, HasSubstr("9 registros em 3 consultas · última passada em "));
  EXPECT_THAT(inicio.corpo, HasSubstr(">clientes</a></td><td class=\"num\">4</td>"));

  struct Caso {
    std::string q, c;
    std::set<std::string> esperados;
  } casos[] = {
      {"acao", "", {"clientes/c1"}},  // the index folds accents either way
      {"AÇÃO", "", {"clientes/c1"}},
      {"honorarios", "", {"processos/p1"}},
      {"desp*", "", {"clientes/c1"}},
      {"desp", "", {}},
      {"\"revisão contratual\"", "", {"clientes/c2"}},
      {"revisão contratual", "", {"clientes/c2", "clientes/c3"}},
      {"silva", "", {"clientes/c1", "clientes/c3", "processos/p1"}},
      {"silva", "clientes", {"clientes/c1", "clientes/c3"}},
      {"silva", "processos", {"processos/p1"}},
      {"0001234", "", {"processos/p1"}},
      {"xyzzy", "", {}},
      {"\"\" * AND OR NEAR(", "", {}},  // the index's own syntax is never passed through
  };
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.q + " em " + c.c);
    auto r = v.get("/busca?e=1&q=" + visor::codificar(c.q) + "&c=" + c.c);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(achados(r.corpo), c.esperados);
    if (c.esperados.empty()) {
      EXPECT_THAT(r.corpo, HasSubstr("Nada encontrado"));
    }
  }
  EXPECT_THAT(v.get("/busca?e=1&q=acao").corpo, HasSubstr("<mark>Ação</mark> de despejo"));
  // A query with nothing typed lists its records in key order.
  EXPECT_EQ(achados(v.get("/busca?e=1&c=clientes").corpo),
            (std::set<std::string>{"clientes/c1", "clientes/c2", "clientes/c3", "clientes/x1"}));

  auto p1 = v.get("/registro?e=1&c=processos&k=p1");
  EXPECT_EQ(p1.status, 200);
  for (const char* trecho :
       {"<th scope=\"row\">numero</th><td>0001234-56.2024.8.26.0100</td>",
        "<th scope=\"row\">autor</th><td>Ana Silva</td>", "<th scope=\"row\">1</th><td>2.5</td>",
        "<th scope=\"row\">urgente</th><td>sim</td>"}) {
    EXPECT_THAT(p1.corpo, HasSubstr(trecho));
  }
  EXPECT_EQ(v.get("/registro?e=1&c=processos&k=nao-ha").status, 404);

  auto a1 = v.get("/registro?e=1&c=arquivos&k=a1");
  EXPECT_THAT(a1.corpo,
              HasSubstr("href=\"/arquivo/" + shaTexto_ + "?e=1&amp;c=arquivos&amp;k=a1\""));
  auto texto = v.get("/arquivo/" + shaTexto_ + "?e=1&c=arquivos&k=a1");
  EXPECT_EQ(texto.status, 200);
  EXPECT_EQ(texto.corpo, texto_);
  EXPECT_EQ(texto.campo("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(texto.campo("content-disposition"),
            "inline; filename=\"Peti__o inicial.txt\"; "
            "filename*=UTF-8''Peti%C3%A7%C3%A3o%20inicial.txt");
  EXPECT_EQ(texto.campo("x-content-type-options"), "nosniff");

  auto docx = v.get("/arquivo/" + shaDocx_ + "?e=1&c=arquivos&k=a2");
  EXPECT_EQ(docx.corpo, docx_);
  EXPECT_THAT(docx.campo("content-disposition"),
              ::testing::StartsWith("attachment; filename=\"Contrato Social.docx\""));
  // A page stored as a file is downloaded, never shown on the viewer's origin.
  auto pagina = v.get("/arquivo/" + shaHtml_ + "?e=1");
  EXPECT_THAT(pagina.campo("content-disposition"),
              ::testing::StartsWith("attachment; filename=\"" + shaHtml_ + ".html\""));
  EXPECT_THAT(pagina.campo("content-security-policy"), HasSubstr("sandbox"));

  auto a4 = v.get("/registro?e=1&c=arquivos&k=a4");
  EXPECT_THAT(a4.corpo, HasSubstr("arquivo ausente nesta cópia do espelho"));
  auto sumiu = v.get("/arquivo/" + shaSumiu_ + "?e=1");
  EXPECT_EQ(sumiu.status, 404);
  EXPECT_THAT(sumiu.corpo, HasSubstr("Arquivo não está no espelho"));

  auto [status, resto] = v.interromper();
  EXPECT_EQ(status, 0);
  EXPECT_THAT(resto, HasSubstr("Espelho fechado."));
}

TEST_F(VisorTest, PedidosHostisSaoRecusados) {
  auto v = iniciar();
  ASSERT_TRUE(v.ok());
  const std::string host = v.host();
  const std::string biscoito = v.cookie();
  auto cru = [&](const std::string& linha, const std::string& campos) {
    return pedirCru(v.porta(), linha + "\r\n" + campos + "Connection: close\r\n\r\n");
  };
  const std::string comTudo = "Host: " + host + "\r\nCookie: " + biscoito + "\r\n";
  struct Caso {
    const char* nome;
    std::string linha, campos;
    int status;
  } casos[] = {
      {"tudo certo", "GET / HTTP/1.1", comTudo, 200},
      {"outro nome", "GET / HTTP/1.1",
       fmt::format("Host: localhost:{}\r\nCookie: {}\r\n", v.porta(), biscoito), 403},
      {"outro site", "GET / HTTP/1.1", "Host: exemplo.com\r\nCookie: " + biscoito + "\r\n", 403},
      {"sem porta", "GET / HTTP/1.1", "Host: 127.0.0.1\r\nCookie: " + biscoito + "\r\n", 403},
      {"dois hosts", "GET / HTTP/1.1", comTudo + "Host: exemplo.com\r\n", 400},
      {"sem token", "GET / HTTP/1.1", "Host: " + host + "\r\n", 403},
      {"token errado", "GET /?t=00000000000000000000000000000000 HTTP/1.1",
       "Host: " + host + "\r\n", 403},
      {"cookie errado", "GET / HTTP/1.1",
       fmt::format("Host: {}\r\nCookie: visor_{}=abc\r\n", host, v.porta()), 403},
      {"de outra origem", "GET / HTTP/1.1", comTudo + "Origin: http://exemplo.com\r\n", 403},
      {"entre sites", "GET / HTTP/1.1", comTudo + "Sec-Fetch-Site: cross-site\r\n", 403},
      {"post", "POST / HTTP/1.1", comTudo, 405},
      {"com corpo", "GET / HTTP/1.1", comTudo + "Content-Length: 5\r\n", 400},
      {"em pedacos", "GET / HTTP/1.1", comTudo + "Transfer-Encoding: chunked\r\n", 400},
      {"alvo absoluto", "GET http://127.0.0.1/ HTTP/1.1", comTudo, 400},
      {"sobe pastas", "GET /arquivo/../../LEIA-ME.txt HTTP/1.1", comTudo, 400},
      {"sobe pastas escapado", "GET /arquivo/%2e%2e%2fLEIA-ME.txt?e=1 HTTP/1.1", comTudo, 400},
      {"digest curto", "GET /arquivo/" + shaTexto_.substr(1) + "?e=1 HTTP/1.1", comTudo, 400},
      {"digest nao hex", "GET /arquivo/" + std::string(64, 'g') + "?e=1 HTTP/1.1", comTudo, 400},
      {"digest com barra", "GET /arquivo/" + shaTexto_ + "/x?e=1 HTTP/1.1", comTudo, 400},
      {"escritorio inventado", "GET /busca?e=../1&q=a HTTP/1.1", comTudo, 404},
      {"outra pagina", "GET /../../etc/passwd HTTP/1.1", comTudo, 404},
      {"cabecalho enorme", "GET / HTTP/1.1", comTudo + "X: " + std::string(20000, 'a') + "\r\n",
       431},
  };
  for (const Caso& c : casos) {
    auto r = cru(c.linha, c.campos);
    EXPECT_EQ(r.status, c.status) << c.nome << "\n" << r.corpo.substr(0, 300);
    if (r.status == 200) continue;
    EXPECT_THAT(r.corpo, Not(HasSubstr(texto_))) << c.nome;
    EXPECT_THAT(r.corpo, Not(HasSubstr("ESPELHO DO ESCRITORIO"))) << c.nome;
  }

  // The token from the printed address becomes a strict cookie and leaves the address.
  auto entrada = pedirCru(
      v.porta(), "GET /busca?e=1&t=" + v.endereco().substr(v.endereco().find("?t=") + 3) +
                     "&q=silva HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(entrada.status, 303);
  EXPECT_EQ(entrada.campo("location"), "/busca?e=1&q=silva");
  EXPECT_EQ(entrada.campo("set-cookie"), biscoito + "; Path=/; HttpOnly; SameSite=Strict");

  auto pagina = v.get("/busca?e=1&q=silva");
  EXPECT_EQ(pagina.campo("content-security-policy"),
            "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
            "frame-ancestors 'none'; base-uri 'none'");
  EXPECT_EQ(pagina.campo("x-content-type-options"), "nosniff");
  EXPECT_EQ(pagina.campo("access-control-allow-origin"), "");

  // Stored markup is text wherever it shows: record, search excerpt, field names.
  for (const std::string alvo :
       {"/registro?e=1&c=clientes&k=x1", "/busca?e=1&q=alert", "/busca?e=1&q=%3Cscript%3E"}) {
    auto r = v.get(alvo);
    EXPECT_EQ(r.status, 200) << alvo;
    EXPECT_THAT(r.corpo, Not(HasSubstr("<script"))) << alvo;
    EXPECT_THAT(r.corpo, Not(HasSubstr("<img"))) << alvo;
    EXPECT_THAT(r.corpo, Not(HasSubstr("<b>"))) << alvo;
  }
  EXPECT_THAT(v.get("/registro?e=1&c=clientes&k=x1").corpo,
              HasSubstr("<th scope=\"row\">&lt;b&gt;campo&lt;/b&gt;</th><td>valor hostil</td>"));
}

TEST_F(VisorTest, LojasVaziaDanificadaEAdulterada) {
  // Another mirror folder: office 1 copied with a stored file name that leaves blobs/, office 2
  // not a database, office 3 an empty file.
  const fs::path outra = tmp_ / "outra";
  fs::create_directories(outra);
  fs::copy(dirEscritorio(), outra / "1", fs::copy_options::recursive);
  {
    auto b = espelho::Banco::abrir(outra / "1" / "espelho.db");
    ASSERT_TRUE(b);
    ASSERT_TRUE(
        b->executar("UPDATE blob_arquivo SET arquivo = '../../../LEIA-ME.txt' WHERE sha256 = '" +
                    shaTexto_ + "'; PRAGMA journal_mode=DELETE"));
  }
  fs::create_directories(outra / "2");
  fs::create_directories(outra / "3");
  ASSERT_TRUE(gravarAtomico(outra / "2" / "espelho.db", std::string(4096, 'x')));
  ASSERT_TRUE(gravarAtomico(outra / "3" / "espelho.db", ""));
  ASSERT_TRUE(gravarAtomico(outra / "LEIA-ME.txt", "segredo fora de blobs"));

  VisorRodando v(
      {.programa = kVisor.string(), .argumentos = {outra.string()}, .morrerComPai = true});
  ASSERT_TRUE(v.ok());
  auto inicio = v.get("/");
  EXPECT_EQ(inicio.status, 200);
  EXPECT_THAT(
      inicio.corpo,
      HasSubstr("Escritório 2</h2><div class=\"aviso\">O banco deste escritório está danificado"));
  EXPECT_THAT(
      inicio.corpo,
      HasSubstr("Escritório 3</h2><div class=\"aviso\">Este espelho ainda não tem registros"));
  EXPECT_EQ(v.get("/busca?e=2&q=silva").status, 500);
  auto fora = v.get("/arquivo/" + shaTexto_ + "?e=1");
  EXPECT_EQ(fora.status, 404);
  EXPECT_THAT(fora.corpo, Not(HasSubstr("segredo")));

  DiretorioTemporario vazia;
  VisorRodando nada(
      {.programa = kVisor.string(), .argumentos = {vazia.raiz().string()}, .morrerComPai = true});
  ASSERT_TRUE(nada.ok());
  EXPECT_THAT(nada.get("/").corpo, HasSubstr("Nenhum espelho nesta pasta"));
}

TEST_F(VisorTest, PastaFicaIntactaEServeSomenteLeitura) {
  const auto antes = retrato(raiz());
  // A read-only mount of the folder over itself in a mount namespace of the viewer's own; where
  // mounting is not allowed, a copy with no write bits served by an unprivileged user.
  const bool montar = executar({.programa = "/usr/bin/unshare",
                                .argumentos = {"--mount", "--propagation", "private", "/bin/true"}})
                          .value_or(Execucao{.status = 1})
                          .ok();
  fs::path servida = raiz();
  OpcoesProcesso o{.morrerComPai = true};
  if (montar) {
    o.programa = "/usr/bin/unshare";
    o.argumentos = {"--mount",
                    "--propagation",
                    "private",
                    "/bin/sh",
                    "-c",
                    "/bin/mount --bind \"$1\" \"$1\" && /bin/mount -o remount,bind,ro \"$1\" && "
                    "! /usr/bin/touch \"$1/.escrita\" 2>/dev/null && exec \"$1/abrir-espelho\"",
                    "sh",
                    raiz().string()};
  } else {
    servida = tmp_ / "copia";
    fs::copy(raiz(), servida, fs::copy_options::recursive);
    ASSERT_TRUE(
        executar({.programa = "/bin/chmod", .argumentos = {"-R", "a+rX,a-w", servida.string()}}));
    fs::permissions(tmp_.raiz(), fs::perms::others_exec, fs::perm_options::add);
    o.programa = "/usr/bin/setpriv";
    o.argumentos = {"--reuid=65534", "--regid=65534", "--clear-groups",
                    (servida / "abrir-espelho").string()};
  }
  const auto antesServida = retrato(servida);
  VisorRodando v(o);
  ASSERT_TRUE(v.ok()) << v.primeiraLinha();
  EXPECT_EQ(v.get("/").status, 200);
  EXPECT_EQ(achados(v.get("/busca?e=1&q=silva").corpo).size(), 3u);
  EXPECT_EQ(v.get("/registro?e=1&c=processos&k=p1").status, 200);
  EXPECT_EQ(v.get("/arquivo/" + shaTexto_ + "?e=1").corpo, texto_);
  auto [status, resto] = v.interromper();
  EXPECT_EQ(status, 0) << resto;

  // And a viewing of the writable folder leaves it byte for byte, times included.
  {
    auto w = iniciar();
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w.get("/busca?e=1&q=silva&c=clientes").status, 200);
    EXPECT_EQ(w.get("/arquivo/" + shaDocx_ + "?e=1&baixar=1").corpo, docx_);
  }
  EXPECT_EQ(retrato(servida), antesServida);
  EXPECT_EQ(retrato(raiz()), antes);
}

// The PNG's width and height, from its header.
std::pair<int, int> dimensoesPng(const std::string& png) {
  auto be32 = [&](std::size_t i) {
    return (static_cast<unsigned char>(png[i]) << 24) |
           (static_cast<unsigned char>(png[i + 1]) << 16) |
           (static_cast<unsigned char>(png[i + 2]) << 8) | static_cast<unsigned char>(png[i + 3]);
  };
  if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return {0, 0};
  return {be32(16), be32(20)};
}

TEST_F(VisorTest, ChromiumSemScriptsBuscaAbreEBaixa) {
  const auto runtime = runtimeMontado();
  if (!runtimeCompleto(runtime) || !node_ || !fs::exists("/usr/bin/chromium")) {
    GTEST_SKIP() << "sem runtime Playwright montado, node ou chromium";
  }
  auto v = iniciar();
  ASSERT_TRUE(v.ok());
  const fs::path telas = fs::path(ZELTO_BINARIOS) / "visor-telas";
  fs::create_directories(telas);
  auto r = executar({.programa = node_->string(),
                     .argumentos = {std::string(ZELTO_FONTE) + "/tests/espelho/visor_chromium.cjs",
                                    runtime.string(), v.endereco(), telas.string()},
                     .juntarErros = true,
                     .limite = std::chrono::seconds(120)});
  ASSERT_TRUE(r && r->ok()) << (r ? r->saida : r.error().mensagem());
  const json vista = json::parse(r->saida.substr(r->saida.find('{')));

  EXPECT_EQ(vista["inicio"]["titulo"], "Espelho do ZELTO");
  EXPECT_THAT(vista["inicio"]["url"].get<std::string>(), Not(HasSubstr("t=")));
  EXPECT_THAT(vista["busca"]["texto"].get<std::string>(), HasSubstr("1 resultado, por relevância"));
  EXPECT_EQ(vista["busca"]["marcas"], json::array({"Ação", "despejo"}));
  EXPECT_EQ(vista["registro"]["linhas"]["cidade"], "São Paulo");
  EXPECT_EQ(vista["registro"]["linhas"]["obs"], "Ação de despejo");
  EXPECT_EQ(vista["download"]["nome"], "Contrato Social.docx");
  EXPECT_EQ(vista["download"]["tamanho"], docx_.size());
  EXPECT_EQ(vista["scripts"], 0);
  for (const char* esquema : {"claro", "escuro"}) {
    SCOPED_TRACE(esquema);
    const auto png = lerArquivo(telas / fmt::format("busca-{}.png", esquema)).value_or("");
    EXPECT_EQ(dimensoesPng(png), (std::pair<int, int>{1280, 800}));
    EXPECT_GT(png.size(), 20000u);  // text and colours, not a blank page
    EXPECT_EQ(vista["fundo"][esquema],
              std::string(esquema) == "claro" ? "rgb(244, 246, 249)" : "rgb(20, 23, 28)");
    EXPECT_EQ(vista["largura"][esquema], 1280);  // nothing wider than the window
  }
}

}  // namespace
}  // namespace zelto::teste
