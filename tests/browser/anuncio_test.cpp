#include "browser/anuncio.h"

#include <string>

#include <gtest/gtest.h>

namespace zelto::browser {
namespace {

struct CasoValido {
  const char* nome;
  std::string linha;
  std::string ws;
  std::int64_t pid;
  std::string versao;
};

TEST(AnuncioTest, LinhasLegiveis) {
  const CasoValido casos[] = {
      {"completo", R"({"ws":"ws://127.0.0.1:4000/abc","pid":42,"playwrightVersion":"1.66.0"})",
       "ws://127.0.0.1:4000/abc", 42, "1.66.0"},
      {"nomes em qualquer caixa", R"({"WS":"w","Pid":7,"PLAYWRIGHTVERSION":"v"})", "w", 7, "v"},
      {"s longo e sinal kelvin dobram", "{\"w\xC5\xBF\":\"w\",\"playwright\xE2\x84\xAAversion\":1}",
       "w", 0, ""},
      {"membros ausentes ficam vazios", R"({"outro":1})", "", 0, ""},
      {"null deixa o campo como esta", R"({"ws":null,"pid":null,"playwrightVersion":null})", "", 0,
       ""},
      {"desconhecidos de qualquer tipo sao ignorados",
       R"({"x":[1,{"pid":"a"}],"y":{"ws":3},"z":true,"ws":"w"})", "w", 0, ""},
      {"repetido: vale o ultimo", R"({"ws":"a","WS":"b","pid":1,"pid":2})", "b", 2, ""},
      {"pid negativo e extremos", R"({"pid":-9223372036854775808})", "", INT64_MIN, ""},
      {"pid zero negativo", R"({"pid":-0})", "", 0, ""},
      {"escapes nas chaves e valores", R"({"p\u0069d":5,"ws":"\u00e9"})", "\xC3\xA9", 5, ""},
      {"null no topo", "null", "", 0, ""},
      {"espacos e CR ao redor", " \t {\"ws\":\"w\"} \r\n", "w", 0, ""},
      {"espacos unicode ao redor", "\xC2\xA0\xE3\x80\x80{\"ws\":\"w\"}\xE2\x80\xA8\xC2\x85", "w", 0,
       ""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    auto a = lerAnuncio(c.linha);
    ASSERT_TRUE(a) << a.error().mensagem();
    EXPECT_EQ(a->ws, c.ws);
    EXPECT_EQ(a->pid, c.pid);
    EXPECT_EQ(a->PlaywrightVersao, c.versao);
  }
}

TEST(AnuncioTest, LinhasIlegiveisDizemPorQue) {
  struct Caso {
    const char* nome;
    std::string linha;
    std::string erro;  // whole message, or its start when it ends in "..."
  };
  const Caso casos[] = {
      {"pid entre aspas", R"({"pid":"42"})",
       R"(anuncio do runtime ilegivel ("{\"pid\":\"42\"}"): membro "pid" de tipo errado: texto (esperado inteiro))"},
      {"pid com fracao", R"({"pid":4.5})",
       R"(anuncio do runtime ilegivel ("{\"pid\":4.5}"): membro "pid" de tipo errado: numero 4.5 (esperado inteiro))"},
      {"pid com expoente", R"({"pid":1e3})", "...membro \"pid\" de tipo errado: numero 1e3..."},
      {"pid alem de 64 bits", R"({"pid":9223372036854775808})",
       "...membro \"pid\" de tipo errado: numero 9223372036854775808..."},
      {"ws numerico", R"({"ws":1})", "...membro \"ws\" de tipo errado: numero 1 (esperado texto)"},
      {"versao booleana", R"({"playwrightVersion":true})",
       "...membro \"playwrightVersion\" de tipo errado: booleano (esperado texto)"},
      {"ws objeto", R"({"ws":{}})", "...membro \"ws\" de tipo errado: objeto (esperado texto)"},
      {"lista no topo", "[1]",
       R"(anuncio do runtime ilegivel ("[1]"): o anuncio nao e um objeto JSON (lista))"},
      {"texto no topo", R"("ws")", "...o anuncio nao e um objeto JSON (texto)"},
      {"vazio", "", "anuncio do runtime ilegivel (\"\"): JSON invalido..."},
      {"so espacos", " \r\n", "anuncio do runtime ilegivel (\"\"): JSON invalido..."},
      {"lixo depois do objeto", R"({"ws":"a"} x)", "...JSON invalido..."},
      {"dois objetos", R"({}{})", "...JSON invalido..."},
      {"sintaxe vence tipo", R"({"pid":"a",})", "...JSON invalido..."},
      {"cortado", R"({"ws":"ws://127.0.0.1:1/)", "...JSON invalido..."},
      {"controle e aspas citados", "{\"ws\":\"\x01\"}",
       R"(anuncio do runtime ilegivel ("{\"ws\":\"\x01\"}"): JSON invalido...)"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    auto a = lerAnuncio(c.linha);
    ASSERT_FALSE(a);
    EXPECT_TRUE(a.error().tem(Tipo::Invalido));
    const std::string& m = a.error().mensagem();
    std::string esperado = c.erro;
    const bool inicioLivre = esperado.starts_with("...");
    const bool fimLivre = esperado.ends_with("...");
    if (inicioLivre) esperado.erase(0, 3);
    if (fimLivre) esperado.erase(esperado.size() - 3);
    if (inicioLivre && fimLivre) {
      EXPECT_NE(m.find(esperado), std::string::npos) << m;
    } else if (inicioLivre) {
      EXPECT_TRUE(m.ends_with(esperado)) << m;
    } else if (fimLivre) {
      EXPECT_TRUE(m.starts_with(esperado)) << m;
    } else {
      EXPECT_EQ(m, esperado);
    }
    if (!inicioLivre) continue;
    EXPECT_TRUE(m.starts_with("anuncio do runtime ilegivel (")) << m;
  }
}

TEST(AnuncioTest, ApararTiraSoEspacosDasPontas) {
  EXPECT_EQ(apararEspacos(" \t\v\f\r\n x y \r\n"), "x y");
  EXPECT_EQ(apararEspacos("\xE2\x80\x80x\xE2\x80\x8A"), "x");
  // U+2020 ends in a byte that NBSP also ends in: not white space.
  EXPECT_EQ(apararEspacos("x\xE2\x80\xA0"), "x\xE2\x80\xA0");
  EXPECT_EQ(apararEspacos("\xC2"), "\xC2");
  EXPECT_EQ(apararEspacos(""), "");
}

}  // namespace
}  // namespace zelto::browser
