/*
 * Checks the tray menu: the labels built from the agent's state, which rows can be clicked, and
 * which action a row's id stands for. Ids tie the two halves together, since montarMenu hands them
 * out and acaoDoItem maps them back to actions, so moving a row means changing both. Labels carry
 * local times, hence the UTC zone in the fixture.
 */
#include "desktop/menu_bandeja.h"

#include <chrono>
#include <ctime>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "fakes/temporario.h"

namespace zelto::desktop {
namespace {

class MenuBandejaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ambiente_.definir("TZ", "UTC");
    ::tzset();
  }
  void TearDown() override { ::tzset(); }

  // Indexes the labels by id, so a case can name just the rows it cares about.
  static std::map<int, std::string> rotulos(const EstadoMenu& e) {
    std::map<int, std::string> r;
    for (const auto& i : montarMenu(e)) r[i.id] = i.rotulo;
    return r;
  }

  teste::Ambiente ambiente_;
};

TEST_F(MenuBandejaTest, DezesseteItensComSeparadoresESoAsAcoesHabilitadas) {
  const auto itens = montarMenu({.officeKey = "OF1", .saude = {.Versao = "0.8.0"}});
  ASSERT_EQ(itens.size(), 17u);
  // With a default state the figures read as plain zeros, where the status page would show a dash.
  const char* esperados[] = {
      "ZELTO — escritorio OF1",
      "Estado: offline · versao 0.8.0",
      "",
      "Sincronizacao",
      "   nenhum job nesta sessao",
      "   contextos ativos: 0 · jobs 24h: 0",
      "",
      "Saude",
      "   CPU 0.0% · RSS 0 B",
      "   disco livre 0 B · Chromium: fora do ar",
      "",
      "Abrir a tela desta maquina",
      "Abrir painel no ZELTO",
      "Pausar por 1 h",
      "Ver log",
      "Verificar atualizacao agora",
      "Sair",
  };
  for (int i = 0; i < 17; ++i) {
    const ItemMenu& item = itens[i];
    SCOPED_TRACE(item.id);
    EXPECT_EQ(item.id, i + 1);
    EXPECT_EQ(item.rotulo, esperados[i]);
    // Separators are rows with ids of their own and an empty label, so they count towards the
    // seventeen.
    EXPECT_EQ(item.separador, item.id == 3 || item.id == 7 || item.id == 11);
    // Headings and figures are there to be read; the clickable rows start at 12.
    EXPECT_EQ(item.habilitado, item.id >= 12);
    EXPECT_TRUE(item.visivel);
  }
}

TEST_F(MenuBandejaTest, RotulosVemDoEstadoDoAgente) {
  Saude cheia;
  cheia.Versao = "0.8.0";
  cheia.CPUPercent = 12.345;
  cheia.RSSBytes = 123456789;
  cheia.DiscoLivreBytes = 5ull << 30;
  cheia.ChromiumUp = true;
  cheia.ChromiumPID = 4321;
  cheia.PlaywrightVersao = "1.47.0";
  cheia.ContextosAtivos = 2;
  cheia.Jobs24h = 7;
  cheia.UltimoJobRunID = "r-42";
  cheia.UltimoJobEm = "2026-12-15T13:04:05Z";
  // A date that cannot be parsed is printed as it came, giving "as ontem".
  Saude dataIlegivel{.UltimoJobRunID = "r-1", .UltimoJobEm = "ontem"};
  // 1765800000 is 2025-12-15 12:00:00 UTC, so the pause ends at 13:00.
  const auto pausaAte = std::chrono::system_clock::from_time_t(1765800000 + 3600);
  struct Caso {
    const char* nome;
    EstadoMenu estado;
    std::map<int, std::string> esperados;
  };
  const Caso casos[] = {
      {"online", {.online = true}, {{2, "Estado: online · versao "}}},
      {"offline e pausado",
       {.pausado = true, .pausadoAte = pausaAte, .saude = cheia},
       {{2, "Estado: offline · PAUSADO ate 13:00 · versao 0.8.0"},
        {5, "   ultimo job: run r-42 as 13:04:05"},
        {6, "   contextos ativos: 2 · jobs 24h: 7"},
        {9, "   CPU 12.3% · RSS 117.7 MB"},
        {10, "   disco livre 5.0 GB · Chromium: no ar (pid 4321, playwright 1.47.0)"}}},
      {"a hora da pausa so conta pausado",
       {.pausadoAte = pausaAte},
       {{2, "Estado: offline · versao "}}},
      {"data do ultimo job ilegivel",
       {.saude = dataIlegivel},
       {{5, "   ultimo job: run r-1 as ontem"}}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    // Indexing the map with a missing id yields an empty label, so an absent row shows up as a
    // text mismatch.
    auto r = rotulos(c.estado);
    for (const auto& [id, texto] : c.esperados) EXPECT_EQ(r[id], texto) << id;
  }
}

TEST(AcaoMenuTest, SoOsSeisUltimosItensTemAcao) {
  struct Caso {
    int id;
    AcaoMenu acao;
  };
  // Besides the six actions, the ids cover rows without one, both neighbours of the valid range,
  // and a negative number whose absolute value is valid.
  const Caso casos[] = {
      {12, AcaoMenu::AbrirJanela}, {13, AcaoMenu::AbrirPainel},  {14, AcaoMenu::Pausar1h},
      {15, AcaoMenu::VerLog},      {16, AcaoMenu::ChecarUpdate}, {17, AcaoMenu::Sair},
      {0, AcaoMenu::Nenhuma},      {1, AcaoMenu::Nenhuma},       {4, AcaoMenu::Nenhuma},
      {11, AcaoMenu::Nenhuma},     {18, AcaoMenu::Nenhuma},      {-12, AcaoMenu::Nenhuma},
  };
  for (const auto& c : casos) EXPECT_EQ(acaoDoItem(c.id), c.acao) << c.id;
}

}  // namespace
}  // namespace zelto::desktop
