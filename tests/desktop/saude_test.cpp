/*
 * Checks the agent's health figures from their sources to the state file: the ledger of accepted
 * runs, the pause, processor, memory and disk readings, the JSON form, and the freshness rule on
 * reading back. EstadoMaquina gathers these into a Saude, which is then written as JSON for other
 * readers. The fixture replaces /proc with a temporary directory and time with a fake clock, so a
 * test sets up a reading by writing a file and moving the clock.
 */
#include "desktop/saude.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/estado_local.h"
#include "fakes/relogio_falso.h"
#include "fakes/temporario.h"

namespace zelto::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SaudeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // An ofstream does not create directories, so "self" must exist before a test writes
    // self/statm.
    fs::create_directories(dir_ / "self");
    fontes_.raizProc = dir_;
    fontes_.dirConfig = dir_;
  }
  // The temporary stream closes at the end of the statement, so the content is in the file before
  // the next reading.
  void escrever(const fs::path& rel, const std::string& s) { std::ofstream(dir_ / rel) << s; }

  teste::RelogioFalso relogio_;
  teste::DiretorioTemporario tmp_;
  // Initialised from tmp_, which therefore has to be declared first.
  fs::path dir_ = tmp_.raiz();
  FontesSaude fontes_;
};

TEST_F(SaudeTest, LedgerAceitaUmaVezEEsqueceOMaisAntigoDepoisDe200) {
  RunLedger l(relogio_);
  EXPECT_TRUE(l.registrar("r1"));
  EXPECT_FALSE(l.registrar("r1"));
  EXPECT_EQ(l.contarDesde(24h), 1);
  // Together with r1 this makes 201 ids for 200 places, so r1 drops out. Registering it again
  // pushes out the next oldest and leaves r201 known.
  for (int i = 2; i <= 201; ++i) EXPECT_TRUE(l.registrar("r" + std::to_string(i)));
  EXPECT_EQ(l.tamanho(), 200u);
  EXPECT_TRUE(l.registrar("r1"));  // forgotten, so accepted again
  EXPECT_EQ(l.tamanho(), 200u);
  EXPECT_FALSE(l.registrar("r201"));
}

TEST_F(SaudeTest, Jobs24hContaSoOsEstritamenteDentroDaJanela) {
  RunLedger l(relogio_);
  l.registrar("velho");
  relogio_.avancar(1s);
  l.registrar("novo");
  relogio_.avancar(24h - 1s);
  // "velho" was registered exactly 24 h ago: not counted; "novo" 1 s later: counted.
  EXPECT_EQ(l.contarDesde(24h), 1);
  // Now "novo" is exactly 24 h old as well, and the limit is exclusive.
  relogio_.avancar(1s);
  EXPECT_EQ(l.contarDesde(24h), 0);
}

TEST_F(SaudeTest, PausaJobEGatewayNaSaude) {
  EstadoMaquina e(relogio_, fontes_);
  Saude s = e.coletarSaude();
  EXPECT_EQ(s.UltimoJobRunID, "");
  EXPECT_EQ(s.UltimoJobEm, "");
  EXPECT_EQ(s.PausadoAte, "");
  EXPECT_FALSE(s.ChromiumUp);
  EXPECT_EQ(s.ChromiumPID, 0);
  EXPECT_EQ(s.Versao, "0.8.0");
  auto j = paraJson(s);
  // These fourteen characters show that cpuPercent comes first: members keep their written order
  // instead of being sorted.
  EXPECT_EQ(j.dump().substr(0, 14), "{\"cpuPercent\":");
  // Members without a value are still written, so a reader finds the same set of keys.
  for (const char* k :
       {"ultimoJobRunId", "ultimoJobEm", "pausadoAte", "playwrightVersion", "cofre"}) {
    ASSERT_TRUE(j.contains(k)) << k;
  }

  e.pausar(relogio_.agoraCivil() - 1s);  // in the past: not paused
  EXPECT_FALSE(e.estaPausado().first);
  EXPECT_EQ(e.coletarSaude().PausadoAte, "");
  e.pausar(relogio_.agoraCivil() + 1h);
  EXPECT_TRUE(e.estaPausado().first);
  EXPECT_EQ(e.coletarSaude().PausadoAte, "2025-12-15T13:00:00Z");

  // The two calls feed different figures: the ledger gives Jobs24h, and marcarJob gives the last
  // run and its time.
  e.ledger().registrar("run-1");
  e.marcarJob("run-1");
  e.marcarGateway(true);
  EXPECT_TRUE(e.gatewayEstaOnline());
  s = e.coletarSaude();
  EXPECT_EQ(s.UltimoJobRunID, "run-1");
  EXPECT_EQ(s.UltimoJobEm, "2025-12-15T12:00:00Z");
  EXPECT_EQ(s.Jobs24h, 1);
  // The clock now stands exactly at the end of the pause, which already counts as over.
  relogio_.avancar(1h);
  EXPECT_FALSE(e.estaPausado().first);
}

// The health figures as the gateway and the local state file have always had them: every
// member, in this order; read back strictly by type.
TEST(SaudeJsonTest, IdaEVoltaContraTextoFixo) {
  Saude s;
  s.CPUPercent = 12.5;
  // The largest unsigned 64-bit value; passing through a double or a signed integer would change
  // it.
  s.RSSBytes = 18446744073709551615u;
  s.DiscoLivreBytes = 1;
  s.ChromiumUp = true;
  s.ChromiumPID = 42;
  s.PlaywrightVersao = "1.49.0";
  s.ContextosAtivos = 2;
  s.UltimoJobRunID = "run-1";
  s.UltimoJobEm = "2025-12-15T12:00:00Z";
  s.Jobs24h = 3;
  s.Versao = "0.8.0";
  s.Cofre = "arquivo";
  const std::string texto =
      R"({"cpuPercent":12.5,"rssBytes":18446744073709551615,"discoLivreBytes":1,)"
      R"("chromiumUp":true,"chromiumPid":42,"playwrightVersion":"1.49.0","contextosAtivos":2,)"
      R"("ultimoJobRunId":"run-1","ultimoJobEm":"2025-12-15T12:00:00Z","jobs24h":3,)"
      R"("pausadoAte":"","agentVersion":"0.8.0","cofre":"arquivo"})";
  EXPECT_EQ(paraJson(s).dump(), texto);
  auto lida = saudeDeJson(nlohmann::json::parse(texto));
  ASSERT_TRUE(lida) << lida.error().mensagem();
  EXPECT_EQ(paraJson(*lida).dump(), texto);

  for (const char* ruim :
       {R"({"rssBytes":-1})", R"({"chromiumUp":1})", R"({"cofre":null,"jobs24h":"3"})"}) {
    SCOPED_TRACE(ruim);
    auto r = saudeDeJson(nlohmann::json::parse(ruim));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().tem(Tipo::Invalido));
  }
  // A whole number is accepted for a floating-point member, and absent members are no error.
  EXPECT_EQ(saudeDeJson(nlohmann::json::parse(R"({"cpuPercent":3})"))->CPUPercent, 3.0);
}

TEST_F(SaudeTest, BrowserContextosECofreVemDasFontes) {
  fontes_.browser = [] { return InfoBrowser{4242, "1.50.0"}; };
  fontes_.contextosAtivos = [] { return int64_t{2}; };
  fontes_.nomeCofre = [] { return std::string("Secret Service do Linux (libsecret/secret-tool)"); };
  EstadoMaquina e(relogio_, fontes_);
  Saude s = e.coletarSaude();
  EXPECT_TRUE(s.ChromiumUp);
  EXPECT_EQ(s.ChromiumPID, 4242);
  EXPECT_EQ(s.PlaywrightVersao, "1.50.0");
  EXPECT_EQ(s.ContextosAtivos, 2);
  EXPECT_EQ(s.Cofre, "Secret Service do Linux (libsecret/secret-tool)");
}

// The figure is the busy share of the ticks added between two samples, with idle and iowait both
// counted as idle. In the first case the total grows by 400 and idle by 200, giving 50. In the
// last, the unreadable field keeps its place, so 70 still counts as idle and 30 of 100 is busy. No
// growth, too few counters or a missing total line give 0.
TEST_F(SaudeTest, CpuPercentDeProcStat) {
  struct Caso {
    const char* nome;
    std::string antes, depois;
    double esperado;
  } casos[] = {
      {"metade ocupada", "cpu 100 0 100 200 0 0 0 0 0 0\n", "cpu 200 0 200 400 0 0 0 0 0 0\n", 50},
      {"iowait conta como ocio", "cpu 0 0 0 0 0\n", "cpu 10 0 0 60 30\n", 10},
      {"sem mudanca", "cpu 1 2 3 4 5\n", "cpu 1 2 3 4 5\n", 0},
      {"tres contadores", "cpu 1 2 3\n", "cpu 5 6 7\n", 0},
      {"linha por cpu", "cpu0 1 2 3 4 5\n", "cpu0 9 9 9 9 9\n", 0},
      {"campo ruim pulado", "cpu 0 x 0 0 0\n", "cpu 30 x 0 70 0\n", 30},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    // A new object per case, so that no sample is carried over from the one before.
    EstadoMaquina e(relogio_, fontes_);
    escrever("stat", c.antes);
    e.cpuPercent();
    // A second reading too close to the first would fall back to the average since boot.
    relogio_.avancar(1s);
    escrever("stat", c.depois);
    EXPECT_DOUBLE_EQ(e.cpuPercent(), c.esperado);
  }
  fs::remove(dir_ / "stat");
  EstadoMaquina e(relogio_, fontes_);
  EXPECT_EQ(e.cpuPercent(), 0);
}

// The first reading compares with zero: the average since boot. So does one taken moments after
// the stored sample (at start, the state file's reading comes just before the first health
// report), and the stored sample stays for the next reading.
TEST_F(SaudeTest, CpuPrimeiraLeituraELeituraColadaDaoAMediaDesdeOBoot) {
  EstadoMaquina e(relogio_, fontes_);
  escrever("stat", "cpu 300 0 0 100 0\n");
  EXPECT_DOUBLE_EQ(e.cpuPercent(), 75);
  relogio_.avancar(50ms);
  escrever("stat", "cpu 302 0 0 100 0\n");  // two ticks, both busy: not 100%
  EXPECT_NEAR(e.cpuPercent(), 100.0 * 302 / 402, 1e-9);
  // The 50 ms reading must not have replaced the stored sample: measured from it, the result would
  // be 98 of 198 ticks, about 49.5, instead of 50.
  relogio_.avancar(30s);
  escrever("stat", "cpu 400 0 0 200 0\n");
  EXPECT_DOUBLE_EQ(e.cpuPercent(), 50);  // 100 busy ticks of 200 since the first reading
}

TEST_F(SaudeTest, RssDeStatmEDiscoLivre) {
  EstadoMaquina e(relogio_, fontes_);
  escrever("self/statm", "1000 25 3 4 0 5 0\n");
  // The second field of statm is the resident size in pages, hence the multiplication by the page
  // size. A short line or a field that is not a number gives 0.
  EXPECT_EQ(e.rssProcesso(), 25u * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
  escrever("self/statm", "1000\n");
  EXPECT_EQ(e.rssProcesso(), 0u);
  escrever("self/statm", "1000 x\n");
  EXPECT_EQ(e.rssProcesso(), 0u);
  EXPECT_GT(discoLivre(dir_), 0u);
  // A path that does not exist yields 0, not an error.
  EXPECT_EQ(discoLivre(dir_ / "nao-existe"), 0u);
}

TEST(HumanoBytesTest, Fronteiras) {
  struct Caso {
    uint64_t b;
    // The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays in
    // KB and prints as 1024.0.
    const char* texto;
  } casos[] = {{0, "0 B"},
               {1023, "1023 B"},
               {1024, "1.0 KB"},
               {1536, "1.5 KB"},
               {1048575, "1024.0 KB"},
               {1048576, "1.0 MB"},
               {123456789, "117.7 MB"},
               {UINT64_MAX, "16.0 EB"}};
  for (const auto& c : casos) EXPECT_EQ(humanoBytes(c.b), c.texto);
}

TEST_F(SaudeTest, EstadoLocalFrescoAte90Segundos) {
  EstadoMaquina e(relogio_, fontes_);
  Saude s = e.coletarSaude();
  s.ContextosAtivos = 3;
  // The "cfg" directory does not exist yet; writing the state has to create it.
  gravarEstadoLocal(dir_ / "cfg", true, s, relogio_);
  EXPECT_EQ(fs::status(caminhoEstadoLocal(dir_ / "cfg")).permissions(), fs::perms(0600));
  auto l = lerEstadoLocal(dir_ / "cfg", relogio_);
  EXPECT_TRUE(l.fresco);
  EXPECT_TRUE(l.estado.Online);
  EXPECT_EQ(l.estado.AtualizadoEm, "2025-12-15T12:00:00Z");
  EXPECT_EQ(l.estado.saude.ContextosAtivos, 3);
  relogio_.avancar(90s);
  EXPECT_TRUE(lerEstadoLocal(dir_ / "cfg", relogio_).fresco);
  relogio_.avancar(1s);
  EXPECT_FALSE(lerEstadoLocal(dir_ / "cfg", relogio_).fresco);

  const auto agora = relogio_.agoraCivil();
  // A stamp years ahead still counts as fresh, as age is limited in one direction only.
  EXPECT_TRUE(
      decodificarEstadoLocal(R"({"online":false,"atualizadoEm":"2030-01-01T00:00:00Z"})", agora)
          .fresco);
  for (const char* ruim :
       {"", "nao json", "[]", R"({"atualizadoEm":"ontem"})",
        R"({"atualizadoEm":"2025-12-15T12:00:00Z","saude":{"rssBytes":"x"}})",
        R"({"atualizadoEm":"2025-12-15T12:00:00Z","saude":{"discoLivreBytes":-1}})"}) {
    SCOPED_TRACE(ruim);
    EXPECT_FALSE(decodificarEstadoLocal(ruim, agora).fresco);
  }
  EXPECT_FALSE(lerEstadoLocal(dir_ / "nenhum", relogio_).fresco);
}

// Four threads write and collect on the same object at once, which gives a race detector something
// to find.
TEST_F(SaudeTest, ColetaConcorrenteSemCorrida) {
  EstadoMaquina e(relogio_, fontes_);
  escrever("stat", "cpu 1 2 3 4 5\n");
  std::vector<std::jthread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Multiplying by 1000 keeps the ids of the threads apart: 800 distinct runs, of which the
        // ledger retains 200.
        e.ledger().registrar(std::to_string(t * 1000 + i));
        e.marcarJob("x");
        e.pausar(relogio_.agoraCivil() + 1s);
        (void)e.coletarSaude();
      }
    });
  }
  // Destroying the jthreads joins them, so the size is read after the last write.
  ts.clear();
  EXPECT_EQ(e.ledger().tamanho(), 200u);
}

}  // namespace
}  // namespace zelto::desktop
