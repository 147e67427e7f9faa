#include "base/formato.h"

#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zelto {
namespace {

using namespace std::chrono_literals;

TEST(FormatoTest, DuracaoCurtaComoGo) {
  struct Caso {
    std::chrono::nanoseconds entrada;
    const char* esperado;
  } casos[] = {
      {0s, "0s"},
      {2s, "2s"},
      {90s, "1m30s"},
      {12h, "12h0m0s"},
      {500ms, "500ms"},
      {1500ms, "1.5s"},
      {1ns, "1ns"},
      {1500ns, "1.5\xC2\xB5s"},
      {-2s, "-2s"},
      {32s, "32s"},
      {3601s, "1h0m1s"},
      {720h, "720h0m0s"},
      {1ms + 200us, "1.2ms"},
      {61s + 5ms, "1m1.005s"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.esperado);
    EXPECT_EQ(duracaoCurta(c.entrada), c.esperado);
  }
}

TEST(FormatoTest, LerDuracaoAceitaOsFormatosDeGo) {
  struct Caso {
    const char* entrada;
    std::chrono::nanoseconds esperado;
  } casos[] = {
      {"30m", 30min},   {"1h30m", 90min}, {"720h", 720h},      {"1.5h", 90min},
      {"300ms", 300ms}, {"0", 0s},        {"-2s", -2s},        {"+5s", 5s},
      {".5s", 500ms},   {"1us", 1us},     {"1\xC2\xB5s", 1us}, {"2h45m10.5s", 2h + 45min + 10500ms},
      {"36h", 36h},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.entrada);
    auto r = lerDuracao(c.entrada);
    ASSERT_TRUE(r) << r.error().mensagem();
    EXPECT_EQ(*r, c.esperado);
  }
}

TEST(FormatoTest, LerDuracaoRecusaTextoRuim) {
  struct Caso {
    const char* entrada;
    const char* erro;
  } casos[] = {
      {"", "time: invalid duration \"\""},
      {"1", "time: missing unit in duration \"1\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {"abc", "time: invalid duration \"abc\""},
      {"-", "time: invalid duration \"-\""},
      {".s", "time: invalid duration \".s\""},
      {"9999999999999999999h", "time: invalid duration \"9999999999999999999h\""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.entrada);
    auto r = lerDuracao(c.entrada);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().mensagem(), c.erro);
    EXPECT_TRUE(r.error().tem(Tipo::Invalido));
  }
}

TEST(FormatoTest, TextoDeValoresJson) {
  struct Caso {
    const char* json;
    const char* esperado;
  } casos[] = {
      {R"("abc")", "abc"},
      {"12", "12"},
      {"1.5", "1.5"},
      {"1234567", "1.234567e+06"},
      {"1000000", "1e+06"},
      {"999999", "999999"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"-7", "-7"},
      {"1712345678901", "1.712345678901e+12"},
      {"true", "true"},
      {"false", "false"},
      {"null", "<nil>"},
      {"[1,\"a\",null]", "[1 a <nil>]"},
      {R"({"b":1,"a":"x"})", "map[a:x b:1]"},
      {"1e300", "1e+300"},
      {"0.5", "0.5"},
      {"100", "100"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(textoDe(nlohmann::json::parse(c.json)), c.esperado);
  }
  EXPECT_EQ(textoDe(nullptr), "<nil>");
  auto obj = nlohmann::json::parse(R"({"opId":7,"n":null})");
  EXPECT_EQ(textoDoMembro(obj, "opId"), "7");
  EXPECT_EQ(textoDoMembro(obj, "n"), "<nil>");
  EXPECT_EQ(textoDoMembro(obj, "falta"), "<nil>");
  EXPECT_EQ(textoDoMembro(nlohmann::json::array(), "x"), "<nil>");
}

TEST(FormatoTest, AspasEUmaCasa) {
  EXPECT_EQ(aspas("abc"), "\"abc\"");
  EXPECT_EQ(aspas("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(aspas("l1\nl2\t\r"), R"("l1\nl2\t\r")");
  EXPECT_EQ(aspas(std::string("\x01\x7f", 2)), R"("\x01\x7f")");
  EXPECT_EQ(aspas("a\xffz"), R"("a\xffz")");
  EXPECT_EQ(aspas("a\xc3\xa7\xc3\xa3o"), "\"a\xc3\xa7\xc3\xa3o\"");
  EXPECT_EQ(aspas("\xc2\xa0"), R"("\u00a0")");
  EXPECT_EQ(umaCasa(0), "0.0");
  EXPECT_EQ(umaCasa(12.34), "12.3");
  EXPECT_EQ(umaCasa(99.96), "100.0");
}

TEST(FormatoTest, Rfc3339UtcLocalELeitura) {
  const auto t = std::chrono::system_clock::from_time_t(1765800000) + 123ms;
  EXPECT_EQ(rfc3339Utc(t), "2025-12-15T12:00:00Z");
  setenv("TZ", "America/Sao_Paulo", 1);
  tzset();
  EXPECT_EQ(rfc3339Local(t), "2025-12-15T09:00:00-03:00");
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  EXPECT_EQ(rfc3339Local(t), "2025-12-15T17:30:00+05:30");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(rfc3339Local(t), "2025-12-15T12:00:00Z");
  EXPECT_EQ(prefixoDeLog(t), "12:00:00.123000 ");

  auto r = lerRfc3339("2025-12-15T09:00:00-03:00");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::chrono::system_clock::from_time_t(1765800000));
  auto f = lerRfc3339("2025-12-15T12:00:00.5Z");
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, std::chrono::system_clock::from_time_t(1765800000) + 500ms);
  for (const char* ruim :
       {"", "2025-12-15", "2025-12-15T12:00:00", "2025-13-01T00:00:00Z", "2025-02-30T00:00:00Z",
        "2025-12-15T12:00:00+0300", "x025-12-15T12:00:00Z", "2025-12-15T12:00:00.Z",
        "9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z"}) {
    SCOPED_TRACE(ruim);
    EXPECT_FALSE(lerRfc3339(ruim));
  }
}

TEST(FormatoTest, CortarSemMarcador) {
  EXPECT_EQ(cortar("abcdef", 3), "abc");
  EXPECT_EQ(cortar("ab", 3), "ab");
  EXPECT_EQ(cortar(std::string(500, 'x'), 200).size(), 200u);
}

TEST(FormatoTest, JsonCompactoTrocaUtf8InvalidoEmVezDeLancar) {
  nlohmann::ordered_json o = {{"z", 1}, {"a", "x\xFFy"}};
  EXPECT_EQ(jsonCompacto(o), "{\"z\":1,\"a\":\"x\xEF\xBF\xBDy\"}");
  EXPECT_EQ(jsonCompacto(nlohmann::json{{"b", {1, 2}}, {"a", nullptr}}), R"({"a":null,"b":[1,2]})");
}

TEST(FormatoTest, DuracaoDeLimiteEmSegundosInteirosOuMs) {
  using namespace std::chrono_literals;
  EXPECT_EQ(duracaoDeLimite(60s), "60s");
  EXPECT_EQ(duracaoDeLimite(0ms), "0s");
  EXPECT_EQ(duracaoDeLimite(1500ms), "1500ms");
}

TEST(FormatoTest, SemBarraFinalTiraTodasAsBarrasDoFim) {
  EXPECT_EQ(semBarraFinal("https://h/api//"), "https://h/api");
  EXPECT_EQ(semBarraFinal("https://h/a/b"), "https://h/a/b");
  EXPECT_EQ(semBarraFinal("///"), "");
}

TEST(FormatoTest, CaixaSoDasLetrasAscii) {
  EXPECT_EQ(minusculas("Content-TYPE \xC3\x89"), "content-type \xC3\x89");
  EXPECT_TRUE(igualSemCaixa("Location", "LOCATION"));
  EXPECT_FALSE(igualSemCaixa("cookie", "cookie2"));
  EXPECT_FALSE(igualSemCaixa("\xC3\x89", "\xC3\xA9"));
}

TEST(FormatoTest, ApararSoBrancosAscii) {
  EXPECT_EQ(aparar(" \t\n\v\f\rab c\r\n"), "ab c");
  EXPECT_EQ(aparar(" \t "), "");
  EXPECT_EQ(aparar(""), "");
  // A no-break space is not ASCII white space: it stays.
  EXPECT_EQ(aparar("\xC2\xA0x "), "\xC2\xA0x");
}

}  // namespace
}  // namespace zelto

namespace zelto {
namespace {

TEST(FormatoTest, TextoDeJsonProfundoNaoEstouraAPilha) {
  const int n = 200000;
  auto j = nlohmann::json::parse(std::string(n, '[') + std::string(n, ']'));
  const std::string t = textoDe(j);
  EXPECT_EQ(t.substr(0, 3), "[[[");
  EXPECT_NE(t.find("[...]"), std::string::npos);
}

}  // namespace
}  // namespace zelto

namespace zelto {
namespace {

TEST(FormatoTest, ValoresDeForaNoLogSemControleECortados) {
  struct Caso {
    const char* nome;
    std::string entrada;
    std::size_t limite;
    std::string esperado;
  } casos[] = {
      {"texto limpo fica como esta", "dsp-1 a\xc3\xa7\xc3\xa3o", 100, "dsp-1 a\xc3\xa7\xc3\xa3o"},
      {"vazio", "", 100, ""},
      {"quebra e escape de terminal", "ok\n12:00:00.000000 HANDSHAKE OK\x1b[2J", 100,
       R"("ok\n12:00:00.000000 HANDSHAKE OK\x1b[2J")"},
      {"C1 e DEL",
       "a\xc2\x9b"
       "31m\x7f",
       100, R"("a\u009b31m\x7f")"},
      {"bytes que nao sao UTF-8", "\xff\xfe", 100, R"("\xff\xfe")"},
      {"longo cortado com o tamanho", std::string(10, 'a'), 4, R"("aaaa"... (10 bytes))"},
      // The cut never splits a character: 3 bytes fit, but the second character needs 4.
      {"corte na fronteira", "\xc3\xa7\xc3\xa7", 3, "\"\xc3\xa7\"... (4 bytes)"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    EXPECT_EQ(paraLog(c.entrada, c.limite), c.esperado);
  }
  EXPECT_EQ(paraLog(std::string(20000, 'x')).size(), kLimiteValorDeLog + 2 + 17);
}

TEST(FormatoTest, JsonNoLogEUrlSemUsuario) {
  const std::string json = nlohmann::json{{"m", "a\x7f\xc2\x9b\n"}}.dump();
  EXPECT_EQ(jsonParaLog(json), R"({"m":"a\u007f\u009b\n"})");
  EXPECT_EQ(jsonParaLog(R"({"m":"abcdef"})", 6), R"({"m":"... (14 bytes))");

  EXPECT_EQ(urlSemUsuario("http://joao:s3nha@proxy.local:3128/"), "http://proxy.local:3128/");
  EXPECT_EQ(urlSemUsuario("http://u@p:1"), "http://p:1");
  EXPECT_EQ(urlSemUsuario("http://proxy.local:3128"), "http://proxy.local:3128");
  EXPECT_EQ(urlSemUsuario("http://h/caminho@nao"), "http://h/caminho@nao");
}

}  // namespace
}  // namespace zelto
