/*
 * Checks the local status page in three stages: a state file plus a configuration become display
 * strings, the strings become HTML, and the HTML is looked at in a real Chromium. The fixture
 * writes a state file stamped with a chosen age into a temporary directory, then the tests derive
 * the values or render the page against the same fake clock. Age decides whether the application
 * counts as running, so that clock has to stay put between writing and reading. Expected hours are
 * written in UTC, which is why the time zone is set before a test body runs.
 */
#include "desktop/janela.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "base/arquivo.h"
#include "base/formato.h"
#include "base/processo.h"
#include "fakes/relogio_falso.h"
#include "fakes/runtime_montado.h"
#include "fakes/temporario.h"

namespace zelto::desktop {
namespace {

using nlohmann::json;
using std::chrono::seconds;

class JanelaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The page prints local time, so 11:58:30Z comes out as "11:58" only in UTC. The tzset call
    // makes the C library take up the changed TZ.
    ambiente_.definir("TZ", "UTC");
    ::tzset();
  }
  // The state file as a serving agent wrote it `atras` ago.
  void gravarEstado(bool online, const Saude& s, seconds atras = seconds(0),
                    const std::filesystem::path& dir = {}) {
    // A second clock, set back by `atras`, stamps the file while relogio_ stays where it is, so a
    // later read sees exactly that age. A negative value gives a stamp in the future:
    // seconds(-600) writes 12:10:00.
    teste::RelogioFalso quando(relogio_.agoraCivil() - atras);
    gravarEstadoLocal(dir.empty() ? dir_.raiz() : dir, online, s, quando);
  }
  // The age of the file and the remaining pause are both judged against relogio_, so one fixed
  // instant settles the whole result.
  DadosJanela derivar(const ConfigJanela& c = kCfg) {
    return derivarJanela(c, lerEstadoLocal(dir_.raiz(), relogio_), relogio_.agoraCivil());
  }
  // A positive offset lies in the future: rfc(seconds(1800)) is 12:30:00 on the fixture's day.
  std::string rfc(seconds deslocamento) { return rfc3339Utc(relogio_.agoraCivil() + deslocamento); }

  // PainelURL is empty so that the panel address has to come from BackendURL, whose doubled
  // trailing slash must be trimmed. DeviceID is longer than the eight characters the page shows.
  static inline const ConfigJanela kCfg{.OfficeKey = "OF1",
                                        .DeviceID = "abcdef123456",
                                        .PainelURL = "",
                                        .BackendURL = "https://zelto.example/api//"};
  teste::Ambiente ambiente_;
  teste::RelogioFalso relogio_;  // 2025-12-15 12:00:00 UTC
  teste::DiretorioTemporario dir_;
};

TEST_F(JanelaTest, DerivaOsValoresDaPagina) {
  // The figures are picked so that formatting shows: 123456789 / 1048576 is 117.74, printed as
  // 117.7 MB, and 12.345 loses its last two digits. One context against zero jobs covers the
  // singular and the plural.
  Saude s{.CPUPercent = 12.345,
          .RSSBytes = 123456789,
          .DiscoLivreBytes = 5ull << 30,
          .ChromiumUp = true,
          .ContextosAtivos = 1,
          .UltimoJobRunID = "r-9",
          .UltimoJobEm = "2025-12-15T11:58:30Z",
          .Jobs24h = 0,
          .PausadoAte = rfc(seconds(1800)),
          .Versao = "0.7.9"};
  gravarEstado(true, s, seconds(30));
  DadosJanela d = derivar();
  EXPECT_EQ(d.OfficeKey, "OF1");
  EXPECT_EQ(d.DeviceCurto, "abcdef12");
  EXPECT_EQ(d.PainelURL, "https://zelto.example/api");
  EXPECT_EQ(d.OndeIcone, "na bandeja do sistema");
  EXPECT_TRUE(d.Online);
  EXPECT_TRUE(d.Rodando);
  EXPECT_TRUE(d.Pausado);
  EXPECT_TRUE(d.ChromiumUp);
  EXPECT_EQ(d.PausadoAte, "12:30");
  // Seconds are cut off, not rounded: 11:58:30 stays 11:58.
  EXPECT_EQ(d.UltimoJob, "trabalho r-9 às 11:58");
  EXPECT_EQ(d.Versao, "0.7.9");
  EXPECT_EQ(d.Contextos, "1 trabalho");
  EXPECT_EQ(d.Jobs24h, "0 trabalhos");
  EXPECT_EQ(d.CPU, "12.3%");
  EXPECT_EQ(d.RSS, "117.7 MB");
  EXPECT_EQ(d.Disco, "5.0 GB");
  EXPECT_EQ(d.Agora, "15/12/2025 12:00");
}

TEST_F(JanelaTest, CasosDeFronteira) {
  // Each case brings its own check, because the fields worth asserting differ from one to the
  // next.
  struct Caso {
    const char* nome;
    bool online;
    seconds atras;
    Saude saude;
    ConfigJanela cfg;
    std::function<void(const DadosJanela&)> confere;
  };
  // The freshness limit is 90 s inclusive, so the first two cases sit on either side of it. Cases
  // that are not about age use seconds(1) to stay well inside.
  const std::vector<Caso> casos = {
      {"velho de 91 s",
       true,
       seconds(91),
       {},
       kCfg,
       [](const DadosJanela& d) {
         // The file says online, but a stale file proves nothing about the present, so both flags
         // drop.
         EXPECT_FALSE(d.Rodando);
         EXPECT_FALSE(d.Online);
       }},
      {"fresco de 90 s",
       true,
       seconds(90),
       {},
       kCfg,
       [](const DadosJanela& d) { EXPECT_TRUE(d.Online); }},
      {"no futuro conta como fresco",
       true,
       seconds(-600),
       {},
       kCfg,
       [](const DadosJanela& d) { EXPECT_TRUE(d.Rodando); }},
      {"fresco offline",
       false,
       seconds(1),
       {},
       kCfg,
       [](const DadosJanela& d) {
         // Rodando follows from the age of the file alone; Online also needs the flag stored in
         // it.
         EXPECT_TRUE(d.Rodando);
         EXPECT_FALSE(d.Online);
       }},
      {"pausa no passado",
       true,
       seconds(1),
       {.PausadoAte = "2025-12-15T11:00:00Z"},
       kCfg,
       [](const DadosJanela& d) {
         // 11:00 is an hour before the fixture's clock. An expired pause clears the text as well
         // as the flag.
         EXPECT_FALSE(d.Pausado);
         EXPECT_EQ(d.PausadoAte, "");
       }},
      {"pausa ilegivel",
       true,
       seconds(1),
       {.PausadoAte = "amanha"},
       kCfg,
       [](const DadosJanela& d) { EXPECT_FALSE(d.Pausado); }},
      {"pausa futura com estado velho",
       true,
       seconds(500),
       {.PausadoAte = "2025-12-15T13:05:00Z"},
       kCfg,
       [](const DadosJanela& d) {
         // The pause is judged by its own end time, not by the age of the file: 500 s is stale,
         // yet 13:05 is still ahead, so the pause is shown for a stopped application.
         EXPECT_FALSE(d.Rodando);
         EXPECT_TRUE(d.Pausado);
         EXPECT_EQ(d.PausadoAte, "13:05");
       }},
      {"figuras zeradas",
       true,
       seconds(1),
       {.CPUPercent = 0, .ContextosAtivos = 3},
       kCfg,
       [](const DadosJanela& d) {
         // Zero in a measured figure reads as "not known" and becomes a dash, while counts keep
         // their number. An empty run id leaves the last job text empty.
         EXPECT_EQ(d.CPU, "—");
         EXPECT_EQ(d.RSS, "—");
         EXPECT_EQ(d.Disco, "—");
         EXPECT_EQ(d.Contextos, "3 trabalhos");
         EXPECT_EQ(d.UltimoJob, "");
       }},
      {"maiores figuras sem sinal",
       true,
       seconds(1),
       {.RSSBytes = UINT64_MAX, .DiscoLivreBytes = UINT64_MAX},
       kCfg,
       [](const DadosJanela& d) {
         // UINT64_MAX has to survive the trip through the JSON file as an unsigned number. Just
         // under 2^64 bytes divided by 2^60 rounds to 16.0 EB.
         EXPECT_TRUE(d.Rodando);
         EXPECT_EQ(d.RSS, "16.0 EB");
         EXPECT_EQ(d.Disco, "16.0 EB");
       }},
      {"job com hora ilegivel",
       true,
       seconds(1),
       {.UltimoJobRunID = "r", .UltimoJobEm = "x"},
       kCfg,
       [](const DadosJanela& d) { EXPECT_EQ(d.UltimoJob, "trabalho r"); }},
      {"device curto e painel proprio",
       true,
       seconds(1),
       {},
       {.DeviceID = "abc", .PainelURL = "https://painel/", .BackendURL = "http://b"},
       [](const DadosJanela& d) {
         // An identifier shorter than eight characters is kept whole. A configured panel address
         // wins over the backend's and keeps its trailing slash, unlike the fallback.
         EXPECT_EQ(d.DeviceCurto, "abc");
         EXPECT_EQ(d.PainelURL, "https://painel/");
       }},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    // The same state file is overwritten on each round, so no case sees the values of the one
    // before.
    gravarEstado(c.online, c.saude, c.atras);
    c.confere(derivar(c.cfg));
  }
}

// No file, truncated JSON and a member of the wrong type end the same way: the application is
// shown as stopped, without an error.
TEST_F(JanelaTest, ArquivoAusenteOuQuebradoEAplicativoParado) {
  EXPECT_FALSE(derivar().Rodando);
  ASSERT_TRUE(gravarAtomico(caminhoEstadoLocal(dir_.raiz()), "{\"online\":true,"));
  EXPECT_FALSE(derivar().Rodando);
  // The stamp is current and the JSON is well formed, so the text in cpuPercent is what makes the
  // file unusable. One bad member discards the whole state.
  ASSERT_TRUE(gravarAtomico(caminhoEstadoLocal(dir_.raiz()),
                            "{\"online\":true,\"atualizadoEm\":\"" + rfc(seconds(0)) +
                                "\",\"saude\":{\"cpuPercent\":\"muito\"}}"));
  EXPECT_FALSE(derivar().Rodando);
}

TEST(LinkSeguroTest, SoHttpEHttpsPassam) {
  // The scheme is matched without regard to case, and an accepted address comes back unchanged.
  // Browsers drop leading spaces and embedded tabs when they parse an address, so those spellings
  // of javascript: must be refused too. "//evil.example" names no scheme and would take on the
  // page's own.
  const std::pair<const char*, const char*> casos[] = {
      {"https://zelto.example/p?a=1", "https://zelto.example/p?a=1"},
      {"HTTP://zelto.example", "HTTP://zelto.example"},
      {"javascript:alert(1)", "about:blank"},
      {"JavaScript:alert(1)", "about:blank"},
      {" javascript:alert(1)", "about:blank"},
      {"java\tscript:alert(1)", "about:blank"},
      {"data:text/html,<script>x</script>", "about:blank"},
      {"file:///etc/passwd", "about:blank"},
      {"vbscript:x", "about:blank"},
      {"//evil.example", "about:blank"},
      {"", "about:blank"},
  };
  for (const auto& [entrada, saida] : casos) EXPECT_EQ(linkSeguro(entrada), saida) << entrada;
}

TEST_F(JanelaTest, ValoresHostisSaoEscapadosNoTextoENoEndereco) {
  // The values are filled in by hand, skipping derivarJanela, so that paginaJanela alone has to
  // cope with them.
  DadosJanela d;
  // A stopped page leaves out the last job, so without this the markup in UltimoJob would not be
  // exercised.
  d.Rodando = true;
  d.OfficeKey = "<script>alert(1)</script>";
  d.UltimoJob = "trabalho <img src=x onerror=alert(1)>";
  d.Versao = "\"'&";
  d.PainelURL = "https://x/\"><script>alert(2)</script>";
  auto p = paginaJanela(d);
  ASSERT_TRUE(p);
  // Searching the whole page works because its own markup contains no script or img tag.
  EXPECT_EQ(p->find("<script>"), std::string::npos);
  EXPECT_EQ(p->find("<img"), std::string::npos);
  EXPECT_NE(p->find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  // Each character must be escaped once: escaping the ampersand after the quotes would turn &quot;
  // into &amp;quot;.
  EXPECT_NE(p->find("&quot;&apos;&amp;"), std::string::npos);
  // This address starts with https and passes the scheme check, so escaping is what keeps its
  // quote from closing the href attribute.
  EXPECT_NE(p->find("href=\"https://x/&quot;&gt;&lt;script&gt;"), std::string::npos);
  // Escaping would leave this address intact, as it has no special characters; here the scheme
  // check must replace it.
  d.PainelURL = "javascript:alert(3)";
  p = paginaJanela(d);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->find("javascript:"), std::string::npos);
  EXPECT_NE(p->find("href=\"about:blank\""), std::string::npos);
}

TEST_F(JanelaTest, RenderarGravaStatusHtml0600EmTodoLugar) {
  gravarEstado(true, {.Versao = "0.8.0"});
  // A leftover page of any mode is replaced, and ends 0600.
  ASSERT_TRUE(gravarAtomico(caminhoJanela(dir_.raiz()), "velho", std::filesystem::perms::all));
  auto c = renderarJanela(dir_.raiz(), kCfg, relogio_);
  ASSERT_TRUE(c) << c.error().mensagem();
  EXPECT_EQ(*c, dir_.raiz() / "status.html");
  struct stat st {};
  ASSERT_EQ(::stat(c->c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto conteudo = lerArquivo(*c);
  ASSERT_TRUE(conteudo);
  EXPECT_NE(conteudo->find("Conectado ao ZELTO"), std::string::npos);

  // A directory where the page should be: an error, nothing written.
  teste::DiretorioTemporario outro;
  std::filesystem::create_directory(outro.raiz() / "status.html");
  EXPECT_FALSE(renderarJanela(outro.raiz(), kCfg, relogio_));
}

// ---------------------------------------------------------------------------------------------
// The page as Chromium shows it, for each state, in both colour schemes.

struct Estado {
  const char* nome;
  // When false, no state file is written, as on a machine where the agent has not yet run.
  bool gravar;
  bool online;
  seconds atras;
  Saude saude;
  ConfigJanela cfg;
  // Pieces of the visible text that must appear, and below them pieces that must not. Matching is
  // case sensitive, so "Trabalho" as a heading differs from "trabalho r-77".
  std::vector<std::string> presentes;
  std::vector<std::string> ausentes;
  // Expected colour of the status badge: green when true, red when false.
  bool verde;
};

// Renders one page per state, has a single node process view them all in light and dark, then
// compares the reported text, colours and links. The views are matched to the states by position,
// so the order of the arguments matters.
TEST_F(JanelaTest, ChromiumMostraCadaEstadoNosDoisEsquemasDeCor) {
  const auto runtime = teste::runtimeMontado();
  // Needs a mounted Playwright runtime and a chromium on the PATH; without either the test is
  // skipped, not failed.
  if (!teste::runtimeCompleto(runtime) || !acharNoPath("chromium")) {
    GTEST_SKIP() << "sem runtime Playwright montado ou sem chromium";
  }
  const std::string rodando = "Retrato de 15/12/2025 12:00 — feche e abra de novo para atualizar.";
  const std::string parado = "Consultado em 15/12/2025 12:00.";
  const std::string avisoParado = "O aplicativo não está rodando nesta máquina";
  const std::string avisoOffline = "O aplicativo está rodando, mas não está falando com o ZELTO";
  // 3.26 must round up to 3.3%. The disk value needs the ull suffix, since 10 << 30 does not fit
  // in a 32-bit int.
  const Saude cheia{.CPUPercent = 3.26,
                    .RSSBytes = 50 << 20,
                    .DiscoLivreBytes = 10ull << 30,
                    .ChromiumUp = true,
                    .ContextosAtivos = 1,
                    .UltimoJobRunID = "r-77",
                    .UltimoJobEm = "2025-12-15T11:40:00Z",
                    .Jobs24h = 4,
                    .Versao = "0.8.0"};
  Saude pausada = cheia;
  pausada.PausadoAte = "2025-12-15T12:45:00Z";
  // The panel address must end up as about:blank, and the identifier is cut to "dev-1234".
  const ConfigJanela hostil{.OfficeKey = "<b>OF</b><script>alert(1)</script>",
                            .DeviceID = "dev-1234567",
                            .PainelURL = "javascript:alert(document.cookie)"};
  Saude saudeHostil = cheia;
  saudeHostil.UltimoJobRunID = "<img src=x onerror=alert(2)>";

  // A pause leaves the badge green, while a stale file turns it red but keeps the pause notice. In
  // the hostile state the raw tags are expected, because this is the text after the browser has
  // decoded the entities: they must be readable, not act as markup.
  const std::vector<Estado> estados = {
      {"online",
       true,
       true,
       seconds(5),
       cheia,
       kCfg,
       {"ZELTO nesta máquina",
        "Escritório OF1 · computador abcdef12",
        "Conectado ao ZELTO",
        "Trabalho",
        "Último trabalho",
        "trabalho r-77 às 11:40",
        "Em andamento agora",
        "1 trabalho",
        "Nas últimas 24 horas",
        "4 trabalhos",
        "Esta máquina",
        "Navegador do ZELTO",
        "no ar",
        "3.3%",
        "50.0 MB",
        "10.0 GB",
        "0.8.0",
        rodando,
        "O ícone do ZELTO fica na bandeja do sistema; é por ele que se pausa, se vê o registro e "
        "se sai.",
        "Abrir o painel do escritório no ZELTO"},
       {avisoParado, avisoOffline, "Pausado até", parado},
       true},
      {"offline",
       true,
       false,
       seconds(5),
       Saude{.Versao = "0.8.0"},
       kCfg,
       {"Sem conexão com o ZELTO", avisoOffline, "nenhum nesta sessão", "fora do ar", "0 trabalhos",
        "—", rodando},
       {"Conectado ao ZELTO", avisoParado, parado},
       false},
      {"pausado",
       true,
       true,
       seconds(5),
       pausada,
       kCfg,
       {"Conectado ao ZELTO",
        "Pausado até 12:45 — nenhum trabalho novo entra nesta máquina até lá.", rodando},
       {avisoParado, avisoOffline},
       true},
      {"nunca conectado",
       false,
       false,
       seconds(0),
       {},
       kCfg,
       {"Aplicativo parado", avisoParado, parado},
       {"Trabalho", "Esta máquina", "Conectado ao ZELTO", "Sem conexão", rodando},
       false},
      {"arquivo velho",
       true,
       true,
       seconds(91),
       pausada,
       kCfg,
       {"Aplicativo parado", avisoParado, "Pausado até 12:45", parado},
       {"Último trabalho", "Processador", "Conectado ao ZELTO", rodando},
       false},
      {"valores hostis",
       true,
       true,
       seconds(5),
       saudeHostil,
       hostil,
       {"Escritório <b>OF</b><script>alert(1)</script> · computador dev-1234",
        "trabalho <img src=x onerror=alert(2)> às 11:40"},
       {},
       true},
  };

  // The page has a fixed file name, so each state needs its own directory. The vector keeps those
  // directories alive until node has read the pages.
  std::vector<std::unique_ptr<teste::DiretorioTemporario>> dirs;
  std::vector<std::string> args{std::string(ZELTO_FONTE) + "/tests/desktop/ver_pagina.cjs",
                                runtime.string()};
  for (const auto& e : estados) {
    dirs.push_back(std::make_unique<teste::DiretorioTemporario>());
    if (e.gravar) gravarEstado(e.online, e.saude, e.atras, dirs.back()->raiz());
    auto c = renderarJanela(dirs.back()->raiz(), e.cfg, relogio_);
    ASSERT_TRUE(c) << e.nome;
    // Light goes first and dark second; the checks below rely on this pairing.
    for (const char* esquema : {"light", "dark"}) args.push_back(c->string() + ":" + esquema);
  }
  auto r = executar({.programa = "node", .argumentos = args});
  ASSERT_TRUE(r && r->ok()) << (r ? r->saida : r.error().mensagem());
  const json vistas = json::parse(r->saida);
  // Six states give twelve views. A mismatch stops here, before the loop indexes the array.
  ASSERT_EQ(vistas.size(), estados.size() * 2);

  for (std::size_t i = 0; i < estados.size(); ++i) {
    const Estado& e = estados[i];
    for (int k = 0; k < 2; ++k) {
      const bool escuro = k == 1;
      // State i occupies places 2i and 2i+1: the paused state, i = 2, has its dark view at 5.
      const json& v = vistas[i * 2 + k];
      SCOPED_TRACE(std::string(e.nome) + (escuro ? " escuro" : " claro"));
      const std::string texto = v["texto"];
      EXPECT_EQ(v["titulo"], "ZELTO nesta máquina");
      EXPECT_EQ(v["lang"], "pt-BR");
      EXPECT_LE(v["largura"].get<double>(), 620);
      for (const auto& t : e.presentes) EXPECT_NE(texto.find(t), std::string::npos) << t;
      for (const auto& t : e.ausentes) EXPECT_EQ(texto.find(t), std::string::npos) << t;
      EXPECT_EQ(v["fundo"], escuro ? "rgb(20, 23, 28)" : "rgb(244, 246, 249)");
      const char* verde = escuro ? "rgb(63, 185, 80)" : "rgb(26, 127, 55)";
      const char* vermelho = escuro ? "rgb(255, 107, 107)" : "rgb(198, 40, 40)";
      EXPECT_EQ(v["selo"], e.verde ? verde : vermelho);
      // Nothing inserted runs or loads: no script, image or dialog, and no script link.
      EXPECT_EQ(v["ativos"], 0);
      EXPECT_EQ(v["dialogos"], json::array());
      ASSERT_EQ(v["links"].size(), 1u);
      const std::string link = v["links"][0];
      // Either address is accepted here, since the loop does not know which state is hostile.
      EXPECT_TRUE(link == "https://zelto.example/api" || link == "about:blank") << link;
    }
  }
  // Pins the refused address to the hostile state. That state must stay last in the list for this
  // to hold.
  EXPECT_EQ(vistas.back()["links"][0], "about:blank");
}

}  // namespace
}  // namespace zelto::desktop
