/*
 * Checks how command-line options are laid over a stored identidade::Config, once by the rules for
 * pairing and once by those for serving. Pairing writes its results into the config. Serving
 * updates the URLs in place but returns the runtime folder and renewal margin separately. The two
 * treat a negative margin differently, so a change to one should not be copied blindly to the
 * other.
 */
#include "agente/partida.h"

#include <gtest/gtest.h>

namespace zelto::agente {
namespace {

using namespace std::chrono_literals;

// Every field set here is non-empty, so a test can tell a kept value from a replaced one.
identidade::Config configPareada() {
  identidade::Config c;
  c.DeviceID = "d";
  c.BackendURL = "https://api";
  c.GatewayURL = "wss://gw";
  c.PainelURL = "https://painel";
  c.RuntimeDir = "/rt";
  c.RenovarAntesDias = 5;
  return c;
}

TEST(PartidaTest, OverridesDoPareamento) {
  struct Caso {
    std::vector<std::string> args;
    std::string painel, runtime;
    std::int64_t dias;
  };
  // The margin is stored in whole days, rounded down: 36h gives 1 and 12h gives 0. A negative
  // duration or an empty text leaves the stored value as it was.
  const Caso casos[] = {
      {{}, "https://painel", "/rt", 5},
      {{"-renovar-antes=36h"}, "https://painel", "/rt", 1},
      {{"-renovar-antes=12h"}, "https://painel", "/rt", 0},
      {{"-renovar-antes=720h"}, "https://painel", "/rt", 30},
      {{"-renovar-antes=-48h"}, "https://painel", "/rt", 5},
      {{"-painel", "http://outro", "-runtime=/outro"}, "http://outro", "/outro", 5},
      {{"-painel=", "-runtime="}, "https://painel", "/rt", 5},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto o = lerLinhaComando(c.args);
    ASSERT_TRUE(o.opcoes);
    identidade::Config cfg = configPareada();
    aplicarOverridesPareamento(cfg, *o.opcoes);
    EXPECT_EQ(cfg.PainelURL, c.painel);
    EXPECT_EQ(cfg.RuntimeDir, c.runtime);
    EXPECT_EQ(cfg.RenovarAntesDias, c.dias);
    EXPECT_EQ(cfg.GatewayURL, "wss://gw");
  }
}

TEST(PartidaTest, OverridesDoServir) {
  Opcoes padrao;
  identidade::Config semGateway;
  auto a = aplicarOverridesServir(semGateway, padrao);
  // The gateway option, here its default, is used just when the config has no gateway; a stored
  // one wins, as the next case shows.
  EXPECT_EQ(semGateway.GatewayURL, "ws://localhost:3001");
  EXPECT_EQ(a.runtimeDir, "");
  EXPECT_EQ(a.margemRenovacao, 0ns);

  Opcoes o;
  o.gateway = "ws://ignorado";
  o.backend = "http://ignorado";
  identidade::Config cfg = configPareada();
  a = aplicarOverridesServir(cfg, o);
  EXPECT_EQ(cfg.GatewayURL, "wss://gw");
  EXPECT_EQ(cfg.BackendURL, "https://api");
  EXPECT_EQ(cfg.PainelURL, "https://painel");
  EXPECT_EQ(a.runtimeDir, "/rt");
  EXPECT_EQ(a.margemRenovacao, 5 * 24h);

  semGateway = identidade::Config{};
  a = aplicarOverridesServir(semGateway, o);
  EXPECT_EQ(semGateway.GatewayURL, "ws://ignorado");

  o.painel = "http://p";
  o.runtime = "/cli";
  // Serving passes a negative margin through as given, where pairing would have kept the stored
  // days.
  o.renovarAntes = -1h;
  cfg = configPareada();
  a = aplicarOverridesServir(cfg, o);
  EXPECT_EQ(cfg.PainelURL, "http://p");
  EXPECT_EQ(a.runtimeDir, "/cli");
  EXPECT_EQ(a.margemRenovacao, -1h);

  cfg = configPareada();
  // This many days cannot fit in 64-bit nanoseconds, which hold about 106,751 days, so the margin
  // stops at the maximum instead of wrapping round.
  cfg.RenovarAntesDias = INT64_MAX;
  EXPECT_EQ(aplicarOverridesServir(cfg, Opcoes{}).margemRenovacao, std::chrono::nanoseconds::max());
  // A negative number of stored days counts as no margin, unlike a negative option.
  cfg.RenovarAntesDias = -3;
  EXPECT_EQ(aplicarOverridesServir(cfg, Opcoes{}).margemRenovacao, 0ns);
}

TEST(PartidaTest, TextoSemPareamentoTrazOCaminho) {
  EXPECT_EQ(textoSemPareamento("/home/ana/.zelto-agente"),
            "sem pareamento (/home/ana/.zelto-agente/config.json): rode com -parear <codigo>");
}

}  // namespace
}  // namespace zelto::agente
