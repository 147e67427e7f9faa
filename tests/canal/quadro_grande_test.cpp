// Large frames: the head read from a frame's first bytes, and the decoding that takes a request's
// largest text out of the frame's buffer, which must give exactly what the ordinary decoding
// gives.

#include "canal/quadro_grande.h"

#include <string>
#include <vector>

#include "canal/despacho.h"
#include <gtest/gtest.h>

namespace zelto::canal {
namespace {

using nlohmann::json;

// Each row is the start of a frame, cut where the string ends. Both fields are compared as
// optionals, so a member that could not be read differs from an empty one. Numeric ids come back
// as text: 7 gives "7" and 1.5e6 gives "1.5e+06". An opId of 12 right at the cut gives nullopt,
// since more digits could still follow.
TEST(QuadroGrandeTest, CabecaLidaDosPrimeirosBytes) {
  struct Caso {
    const char* nome;
    std::string inicio;
    std::optional<std::string> tipo;
    std::optional<std::string> opId;
  };
  // Text with no closing quote: it runs up to the cut, so in the rows that use it the head has to
  // come from what stood before it.
  const std::string conteudo(300, 'A');
  const Caso casos[] = {
      {"em ordem, cortado no conteudo",
       R"({"type":"word.req","opId":"ref-1","op":"abrir","dados":{"conteudoBase64":")" + conteudo,
       "word.req", "ref-1"},
      {"brancos, escapes e um opId numerico",
       " {\n \"type\" : \"wa\\u002ereq\" ,\"op\\u0049d\":7, \"body\":{\"media\":\"" + conteudo,
       "wa.req", "7"},
      {"membros antes, aninhados, com chaves e aspas em textos",
       R"({"x":{"a":[1,{"b":"}]\""}]},"y":"\\","type":"ping","opId":1.5e6})", "ping", "1.5e+06"},
      {"o ultimo de mesmo nome vale", R"({"type":"wa.req","opId":1,"type":"word.req","opId":"b")",
       "word.req", "b"},
      {"tipo que nao e texto", R"({"type":7,"opId":"a"})", std::nullopt, "a"},
      {"opId objeto nao serve", R"({"type":"wa.req","opId":{"a":1}})", "wa.req", std::nullopt},
      {"depois do conteudo: nao chegam", R"({"dados":{"conteudoBase64":")" + conteudo, std::nullopt,
       std::nullopt},
      {"opId cortado no fim", R"({"type":"word.req","opId":12)", "word.req", std::nullopt},
      {"nao e objeto", R"(["type","word.req"])", std::nullopt, std::nullopt},
      {"vazio", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    const CabecaMensagem cab = lerCabeca(c.inicio);
    EXPECT_EQ(cab.tipo, c.tipo);
    EXPECT_EQ(cab.opId, c.opId);
  }
}

// The ordinary decoder gives the expected result for each row, object or error message. Since both
// ways must agree on that, the state of the buffer is what tells which one was taken.
TEST(QuadroGrandeTest, TextoGrandeTiradoDoQuadroDaOMesmoObjeto) {
  // The base64 text alone has 36 characters, so each row passes this minimum and a refusal comes
  // from the row's shape, not from its size.
  constexpr std::size_t kMinimo = 16;
  const std::string b64 = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=";
  struct Caso {
    const char* nome;
    std::string quadro;
    bool tirado;  // the text took over the frame's buffer
  };
  const Caso casos[] = {
      {"documento",
       R"({"type":"word.req","opId":"r","op":"abrir","dados":{"sessionId":"s",)"
       R"("conteudoBase64":")" +
           b64 + R"(","nome":"a.docx"}})",
       true},
      {"midia do whatsapp, tipo no fim",
       R"({"opId":3,"body":{"number":"5511","media":"data:image/png;base64,)" + b64 +
           R"("},"type":"wa.req"})",
       true},
      {"escapes curtos", R"({"type":"word.req","dados":{"c":"\/\/\u0041\n)" + b64 + R"("}})", true},
      {"nao ASCII fica com o decodificador",
       R"({"type":"word.req","dados":{"c":"é)" + b64 + R"("}})", false},
      {"escape fora dos curtos", R"({"type":"word.req","dados":{"c":"\u00e9)" + b64 + R"("}})",
       false},
      {"nome repetido depois",
       R"({"type":"word.req","dados":{"c":")" + b64 + R"("},"dados":{"c":""}})", false},
      {"nome repetido dentro", R"({"type":"word.req","dados":{"c":")" + b64 + R"(","c":1}})",
       false},
      {"texto dentro de lista", R"({"type":"word.req","dados":[")" + b64 + R"("]})", false},
      {"outro tipo", R"({"type":"ping","t":")" + b64 + R"("})", false},
      {"JSON quebrado depois do texto",
       R"({"type":"word.req","dados":{"c":")" + b64 + R"("},"x":})", false},
      {"controle cru no texto", "{\"type\":\"word.req\",\"dados\":{\"c\":\"\t" + b64 + "\"}}",
       false},
      {"lixo depois do objeto", R"({"type":"word.req","dados":{"c":")" + b64 + R"("}} x)", false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    // Decoded from the row itself. The call under test gets a copy, because it may empty its
    // argument and the row is needed again below.
    const auto esperado = decodificarMensagem(c.quadro);
    std::string quadro = c.quadro;
    const auto obtido = decodificarQuadro(quadro, kMinimo);
    // Fatal on a mismatch: the branches below read the value or the error of both results.
    ASSERT_EQ(obtido.has_value(), esperado.has_value());
    if (esperado) {
      EXPECT_EQ(*obtido, *esperado);
    } else {
      EXPECT_EQ(obtido.error().mensagem(), esperado.error().mensagem());
    }
    EXPECT_EQ(quadro.empty(), c.tirado);
    if (!c.tirado) {
      // A frame that was not taken stays byte for byte as it was, even when its JSON breaks only
      // after the large text.
      EXPECT_EQ(quadro, c.quadro);
    }
  }
  // Below the size given, nothing is taken out.
  std::string pequeno = casos[0].quadro;
  // No size is passed, so the default minimum applies. The same row gave up its buffer at 16
  // above, so the limit is the only difference.
  EXPECT_TRUE(decodificarQuadro(pequeno));
  EXPECT_EQ(pequeno, casos[0].quadro);
}

}  // namespace
}  // namespace zelto::canal
