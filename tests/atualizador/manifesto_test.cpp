// The signed manifest: the built-in key, the version order, and every way a fetched envelope is
// refused before anything is downloaded.

#include "atualizador/manifesto.h"

#include <string>

#include "apoio.h"
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/cliente_http.h"

namespace zelto::atualizador {
namespace {

using teste::CanalFalso;
using ::testing::HasSubstr;

// Checks how chavePublica trims, decodes and measures the key text. Encodings of 31, 32 and 33
// bytes all take 44 characters, so text length cannot tell a good key and the decoded length has
// to be checked. The count in the error is what was decoded before the fault: 43 characters hold
// ten full groups of four, 30 bytes, and "AAAA*" yields one group, 3 bytes. Text made of blanks
// counts as no key, with its own message.
TEST(ChavePublicaTest, TextosDaChaveDeRelease) {
  const std::string boa = codificarBase64(std::string(32, '\x07'));
  ASSERT_EQ(boa.size(), 44u);
  struct Caso {
    const char* nome;
    std::string texto;
    std::string erro;  // empty: accepted
  } casos[] = {
      {"44 caracteres", boa, ""},
      {"brancos em volta", " \t" + boa + "\n", ""},
      {"vazia", "", "binario sem chave publica de release cravada"},
      {"so brancos", "  \n", "binario sem chave publica de release cravada"},
      {"43 caracteres", boa.substr(0, 43), "chave publica de release ilegivel (30 bytes)"},
      {"31 bytes", codificarBase64(std::string(31, 'a')),
       "chave publica de release ilegivel (31 bytes)"},
      {"33 bytes", codificarBase64(std::string(33, 'a')),
       "chave publica de release ilegivel (33 bytes)"},
      {"caractere fora do alfabeto", "AAAA*" + boa.substr(5),
       "chave publica de release ilegivel (3 bytes)"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    auto k = chavePublica(c.texto);
    if (c.erro.empty()) {
      ASSERT_TRUE(k) << k.error().mensagem();
      // Success returns the 32 raw bytes, not the base64 text.
      EXPECT_EQ(*k, std::string(32, '\x07'));
    } else {
      ASSERT_FALSE(k);
      EXPECT_EQ(k.error().mensagem(), c.erro);
    }
  }
}

// Three numbers are compared from the left. A missing part counts as 0, a fourth is ignored, and a
// suffix after '-' is cut before the number is read, so "3-rc.1" is 3. A part that is not a number
// counts as 0, which makes "v1.2.3" equal to "0.2.3". The consequence for releases is that a build
// differing only by suffix is never seen as newer.
TEST(CompararVersaoTest, NumerosNaoTexto) {
  struct Caso {
    const char* a;
    const char* b;
    int sinal;
  } casos[] = {
      {"0.8.1", "0.8.0", 1},
      {"0.10.0", "0.9.0", 1},
      {"1.0", "1.0.0", 0},
      {"1.2.3-rc.1", "1.2.3", 0},
      {"1.2.3.9", "1.2.3", 0},
      {"1.2", "1.10", -1},
      {"v1.2.3", "0.2.3", 0},
      {"0.8.0", "0.9.0", -1},
      {"", "0.0.0", 0},
      {"99999999999999999999.0", "0.0", 0},  // not a number that fits: counts 0
      {"9223372036854775807", "0", 1},
      {"0", "9223372036854775807", -1},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(std::string(c.a) + " x " + c.b);
    const auto r = compararVersao(c.a, c.b);
    // Reduces the result to -1, 0 or 1, since compararVersao promises a sign and not a fixed size.
    // The rows with 9223372036854775807 need the difference kept whole: cut to 32 bits it would be
    // -1 and the order would flip.
    EXPECT_EQ((r > 0) - (r < 0), c.sinal);
  }
  // The value is the difference of the first parts that are unequal: 10 - 9 is 1, and 2 - 10 is
  // -8.
  EXPECT_EQ(compararVersao("0.10.0", "0.9.0"), 1);
  EXPECT_EQ(compararVersao("1.2", "1.10"), -8);
}

// GoogleTest builds a new fixture for each test, so the request lists start empty and a count of 0
// or a last request refers to that test alone.
class BuscarManifestoTest : public ::testing::Test {
 protected:
  CanalFalso canal_;
};

// The accepted path, checked from both ends: the decoded manifest the caller gets and the request
// the server saw.
TEST_F(BuscarManifestoTest, ManifestoVerificadoEDecodificadoComOsCabecalhosDoAgente) {
  canal_.publicar("0.9.0", "binario novo");
  auto r = buscarManifesto(zelto::teste::clienteHttp(), canal_.cfg(), canal_.chaveTexto());
  ASSERT_TRUE(r) << r.error().mensagem();
  EXPECT_EQ(r->chaveId, "release-teste");
  EXPECT_EQ(r->manifesto.Versao, "0.9.0");
  EXPECT_EQ(r->manifesto.Canal, "estavel");
  const auto& a = r->manifesto.Artefatos.at("linux-amd64");
  EXPECT_EQ(a.SHA256, cripto::shaHex("binario novo"));
  // The length of "binario novo", which publicar put in the manifest.
  EXPECT_EQ(a.Bytes, 12);
  const auto p = canal_.servidor().pedidos().back();
  EXPECT_EQ(p.metodo, "GET");
  EXPECT_EQ(p.alvo, "/api/agentes/release/manifesto?canal=estavel");
  EXPECT_EQ(p.cabecalho("X-Agent-Device"), "dsp-1");
  EXPECT_EQ(p.cabecalho("User-Agent"), "zelto-vidudo/0.8.0 (linux-amd64)");
  // A GET carries no body, so no content type is sent; cabecalho gives an empty string for it.
  EXPECT_EQ(p.cabecalho("Content-Type"), "");
}

// The cases follow the stages of reading an answer: HTTP status, envelope JSON, base64 of both
// members, signature over the decoded bytes, and last the manifest JSON. Each spoils one stage,
// and the exact text shows which stage refused it. A manifest that does not parse is reported as
// signed, because parsing comes after the signature check.
TEST_F(BuscarManifestoTest, RespostasRecusadas) {
  const auto outra = cripto::ChaveEd25519::gerar().value();
  const std::string m = teste::manifestoJson("0.9.0", "a", std::string(64, 'a'), 1);
  // A valid signature over m, reused by the cases that spoil something else, so that the refusal
  // comes from the spoiled part.
  const std::string assinatura = codificarBase64(canal_.chave().assinar(m).value());
  // The same bytes with one blank added after signing.
  std::string mudado = m;
  // The blank goes in after the opening brace, so the JSON means the same and only the bytes
  // differ. The signature covers bytes, so this is still refused, and the size quoted in the
  // message is one larger than for m.
  mudado.insert(1, " ");
  const std::string longo(300, 'x');
  struct Caso {
    const char* nome;
    int status;
    std::string corpo;
    std::string erro;
  } casos[] = {
      {"HTTP 500 citado ate 200 bytes", 500, longo,
       "canal de release respondeu HTTP 500: " + longo.substr(0, 200)},
      {"corpo que nao e envelope", 200, "[1]",
       "envelope ilegivel: json: valor array nao e um objeto"},
      {"membro de outro tipo", 200, R"({"assinatura": 5})",
       "envelope ilegivel: json: valor number no campo \"assinatura\" nao e do tipo string"},
      {"manifesto fora de base64", 200,
       nlohmann::json{{"chaveId", "k"}, {"assinatura", assinatura}, {"manifesto", "!!"}}.dump(),
       "manifesto nao e base64: illegal base64 data at input byte 0"},
      {"assinatura fora de base64", 200,
       nlohmann::json{{"chaveId", "k"}, {"assinatura", "@"}, {"manifesto", codificarBase64(m)}}
           .dump(),
       "assinatura nao e base64: illegal base64 data at input byte 0"},
      {"manifesto mudado em um byte", 200,
       nlohmann::json{
           {"chaveId", "k"}, {"assinatura", assinatura}, {"manifesto", codificarBase64(mudado)}}
           .dump(),
       fmt::format("MANIFESTO RECUSADO: assinatura Ed25519 invalida (chaveId=k, {} bytes de "
                   "manifesto) — nada sera baixado",
                   mudado.size())},
      {"assinado por outra chave", 200, teste::envelopeDe(m, outra, "chave-oficial"),
       fmt::format("MANIFESTO RECUSADO: assinatura Ed25519 invalida (chaveId=chave-oficial, {} "
                   "bytes de manifesto) — nada sera baixado",
                   m.size())},
      {"assinatura curta", 200,
       nlohmann::json{{"chaveId", "k"}, {"assinatura", "AAAA"}, {"manifesto", codificarBase64(m)}}
           .dump(),
       fmt::format("MANIFESTO RECUSADO: assinatura Ed25519 invalida (chaveId=k, {} bytes de "
                   "manifesto) — nada sera baixado",
                   m.size())},
      {"envelope vazio", 200, "{}",
       "MANIFESTO RECUSADO: assinatura Ed25519 invalida (chaveId=, 0 bytes de manifesto) — nada "
       "sera baixado"},
      {"assinatura valida sobre bytes que nao sao JSON", 200,
       teste::envelopeDe("nao e json", canal_.chave()),
       "manifesto assinado, mas ilegivel: json: texto invalido"},
      {"bytes de outro tipo", 200,
       teste::envelopeDe(R"({"versao":"1","artefatos":{"linux-amd64":{"bytes":1.5}}})",
                         canal_.chave()),
       "manifesto assinado, mas ilegivel: json: valor number no campo \"bytes\" nao e do tipo "
       "int64"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    canal_.responderManifesto(c.corpo, c.status);
    auto r = buscarManifesto(zelto::teste::clienteHttp(), canal_.cfg(), canal_.chaveTexto());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().mensagem(), c.erro);
  }
  // Covers the whole table: no refused manifest led to an artifact request.
  EXPECT_EQ(canal_.pedidosDe("/api/agentes/release/artefato"), 0);
}

// The key id is handed back to the caller but plays no part in choosing the key, so a signature by
// the known key passes under any name. Unknown members are tolerated at three levels: the
// envelope, the manifest and an artifact entry.
TEST_F(BuscarManifestoTest, ChaveIdNaoEscolheAChaveEMembrosDesconhecidosSaoIgnorados) {
  const std::string m =
      R"({"versao":"2.0.0","extra":[1,2],"artefatos":{"linux-amd64":{"arquivo":"x","novo":true}}})";
  nlohmann::json e = nlohmann::json::parse(teste::envelopeDe(m, canal_.chave(), "qualquer-nome"));
  // Added after signing, which is harmless because the signature covers the manifest bytes and not
  // the envelope around them.
  e["outro"] = {{"a", 1}};
  canal_.responderManifesto(e.dump());
  auto r = buscarManifesto(zelto::teste::clienteHttp(), canal_.cfg(), canal_.chaveTexto());
  ASSERT_TRUE(r) << r.error().mensagem();
  EXPECT_EQ(r->chaveId, "qualquer-nome");
  EXPECT_EQ(r->manifesto.Versao, "2.0.0");
  EXPECT_EQ(r->manifesto.Artefatos.at("linux-amd64").Arquivo, "x");
  // A member absent from the JSON keeps its empty default and is not an error.
  EXPECT_EQ(r->manifesto.Notas, "");
}

// The key is examined before the network is used, so the server sees no request.
TEST_F(BuscarManifestoTest, SemChaveNaoHaPedido) {
  auto r = buscarManifesto(zelto::teste::clienteHttp(), canal_.cfg(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().mensagem(), "binario sem chave publica de release cravada");
  EXPECT_TRUE(canal_.servidor().pedidos().empty());
}

// The key has the right 32 bytes, so it passes the key check and the failure comes from the
// connection, to a port where nothing is expected to listen. Just the prefix is compared, because
// the rest is the client's own error text.
TEST(PedirReleaseTest, FalhaDeRedeEnvolvida) {
  identidade::Config c;
  c.BackendURL = "http://127.0.0.1:1";
  auto r = buscarManifesto(zelto::teste::clienteHttp(), c, codificarBase64(std::string(32, 'k')));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().mensagem(), ::testing::StartsWith("baixar manifesto: "));
}

}  // namespace
}  // namespace zelto::atualizador
