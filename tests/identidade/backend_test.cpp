// Device-authenticated requests and the challenge: what goes on the wire, what comes back, and
// how refusals are quoted.

#include "identidade/backend.h"

#include <chrono>
#include <string>

#include "identidade/identidade.h"
#include "identidade_apoio.h"
#include "verificador_openssl.h"
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/cliente_http.h"
#include "fakes/proxy_falso.h"
#include "fakes/servidor_falso.h"

namespace zelto::identidade {
namespace {

using namespace std::chrono_literals;
using teste::envelope;
using teste::RespostaRoteirizada;
using teste::ServidorFalso;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class BackendTest : public teste::IdentidadeTest {
 protected:
  // Takes the address as given, so a test can append slashes to it or point it at another server.
  Config cfg(std::string url) {
    Config c;
    c.DeviceID = "dsp-1";
    c.BackendURL = std::move(url);
    return c;
  }
  ServidorFalso servidor_;
};

// Runs the same request through different endings of the base address and different methods;
// target, headers and body must come out right each time.
TEST_F(BackendTest, CabecalhosEmTodoMetodoEUmaBarraEntreEnderecoERota) {
  servidor_.responder("/api/x", {.status = 200, .corpo = "{}"});
  struct Caso {
    const char* nome;
    std::string sufixo;
    const char* metodo;
    bool comCorpo;
  };
  // The slashes at the end of the base address vary from none to three, yet the target on the wire
  // must be exactly "/api/x" in each case.
  const Caso casos[] = {{"GET sem barra", "", "GET", false},
                        {"GET com uma barra", "/", "GET", false},
                        {"POST com tres barras", "///", "POST", true},
                        {"DELETE", "/", "DELETE", false}};
  // ordered_json keeps insertion order, so "b" must come before "a" in the body; a sorting JSON
  // type would produce different bytes and fail the comparison.
  const nlohmann::ordered_json corpo = {{"b", 1}, {"a", "x"}};
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    auto r = pedirAoBackend(teste::clienteHttp(), cfg(servidor_.url() + caso.sufixo), caso.metodo,
                            "/api/x", caso.comCorpo ? &corpo : nullptr);
    ASSERT_TRUE(r) << r.error().mensagem();
    EXPECT_EQ(r->status, 200);
    // Each case sends one request, so the last entry in the log belongs to this case.
    const auto p = servidor_.pedidos().back();
    EXPECT_EQ(p.metodo, caso.metodo);
    EXPECT_EQ(p.alvo, "/api/x");
    EXPECT_EQ(p.cabecalho("content-type"), "application/json");
    EXPECT_EQ(p.cabecalho("x-agent-device"), "dsp-1");
    EXPECT_EQ(p.cabecalho("user-agent"), "zelto-vidudo/0.8.0 (linux-amd64)");
    EXPECT_EQ(p.corpo, caso.comCorpo ? R"({"b":1,"a":"x"})" : "");
  }
}

// An HTTP error status is a result and not a failure of the call: even 500 arrives as a value with
// its body, and judging it is left to the caller.
TEST_F(BackendTest, TodoStatusVoltaAoChamadorComOCorpo) {
  for (int status : {200, 201, 204, 400, 403, 404, 409, 500, 503}) {
    SCOPED_TRACE(status);
    // A 204 answer has no body by definition, so that case expects an empty string.
    const std::string corpo = status == 204 ? "" : "corpo " + std::to_string(status);
    servidor_.responder("/s", {.status = status, .corpo = corpo});
    auto r = pedirAoBackend(teste::clienteHttp(), cfg(servidor_.url()), "GET", "/s", nullptr);
    ASSERT_TRUE(r) << r.error().mensagem();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->corpo, corpo);
  }
}

TEST_F(BackendTest, SegueDezRedirecionamentosENaoOnze) {
  // Builds a chain in which /r0 to /r10 each redirect to the next number and /r11 answers.
  // Starting at /r1 takes 10 redirects and starting at /r0 takes 11, so the two calls sit on
  // either side of the limit.
  for (int i = 0; i < 11; ++i) {
    servidor_.responder(
        "/r" + std::to_string(i),
        {.status = 302, .cabecalhos = {{"Location", "/r" + std::to_string(i + 1)}}});
  }
  servidor_.responder("/r11", {.status = 200, .corpo = "fim"});
  auto dez = pedirAoBackend(teste::clienteHttp(), cfg(servidor_.url()), "GET", "/r1", nullptr);
  ASSERT_TRUE(dez) << dez.error().mensagem();
  EXPECT_EQ(dez->corpo, "fim");
  // Every hop carries the device's headers.
  for (const auto& p : servidor_.pedidos()) EXPECT_EQ(p.cabecalho("x-agent-device"), "dsp-1");

  auto onze = pedirAoBackend(teste::clienteHttp(), cfg(servidor_.url()), "GET", "/r0", nullptr);
  ASSERT_FALSE(onze);
  EXPECT_THAT(onze.error().mensagem(), HasSubstr("10 redirecionamentos"));
}

TEST_F(BackendTest, BackendCaladoEAbandonadoNoLimite) {
  // The server holds this request until it is destroyed, so only the client's own limit can end
  // the call.
  servidor_.responder("/mudo", {.pendurar = true});
  OpcoesBackend o;
  o.limite = 300ms;
  const auto inicio = std::chrono::steady_clock::now();
  auto r = pedirAoBackend(teste::clienteHttp(), cfg(servidor_.url()), "GET", "/mudo", nullptr, o);
  const auto levou = std::chrono::steady_clock::now() - inicio;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().tem(Tipo::Temporario)) << r.error().mensagem();
  // The lower bound leaves 10 ms for timer rounding. The upper one is loose enough for a loaded
  // machine but still shows that the 300 ms limit was what ended the call.
  EXPECT_GE(levou, 290ms);
  EXPECT_LT(levou, 5s);
}

TEST_F(BackendTest, CertificadoQueOSistemaNaoConfiaERecusado) {
  ServidorFalso https({.tls = true});
  https.responder("/api/x", {.status = 200, .corpo = "ok"});
  auto r = pedirAoBackend(teste::clienteHttp(), cfg(https.url()), "GET", "/api/x", nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().tem(Tipo::Recusado)) << r.error().mensagem();
  // An empty log shows the refusal came during the TLS handshake, before the request and its
  // device header were sent.
  EXPECT_EQ(https.pedidos().size(), 0u);

  // The same server is reached once its certificate is trusted: only verification refused it.
  OpcoesBackend o;
  o.raizesPemParaTeste = https.certificadoPem();
  auto ok = pedirAoBackend(teste::clienteHttp(), cfg(https.url()), "GET", "/api/x", nullptr, o);
  ASSERT_TRUE(ok) << ok.error().mensagem();
  EXPECT_EQ(ok->corpo, "ok");
}

// The device header and the signatures never cross the network in the clear, proxy or not: a
// plain http backend off loopback is refused before anything is sent, even to the proxy.
TEST_F(BackendTest, TextoClaroForaDoLoopbackNaoSaiNemPeloProxy) {
  teste::ProxyConnectFalso proxy;
  amb_.definir("http_proxy", proxy.url());
  const std::string url = "http://backend.exemplo:" + std::to_string(servidor_.porta());
  auto r = pedirAoBackend(teste::clienteHttp(), cfg(url), "GET", "/api/x", nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().tem(Tipo::Recusado));
  EXPECT_THAT(r.error().mensagem(),
              HasSubstr("endereco sem TLS fora do loopback recusado: \"" + url + "/api/x\""));
  // The error alone could also come after contact with the proxy; the empty list proves that the
  // refusal came first.
  EXPECT_TRUE(proxy.pedidos().empty());
}

TEST_F(BackendTest, DecodificarDesafio) {
  struct Caso {
    const char* nome;
    std::string corpo;
    std::optional<std::string> nonce;  // nullopt: refused
  };
  // Unknown members beside the expected ones are tolerated, while a missing, empty or non-string
  // nonce is refused, and so is text after the closing brace.
  const Caso casos[] = {
      {"envelope", R"({"result":{"data":{"nonce":"QUJD"}}})", "QUJD"},
      {"membros a mais", R"({"code":200,"result":{"x":1,"data":{"nonce":"QQ==","y":[1]}}})",
       "QQ=="},
      {"nonce vazio", R"({"result":{"data":{"nonce":""}}})", std::nullopt},
      {"sem nonce", R"({"result":{"data":{}}})", std::nullopt},
      {"sem result", R"({"data":{"nonce":"QQ=="}})", std::nullopt},
      {"result nulo", R"({"result":null})", std::nullopt},
      {"nonce numero", R"({"result":{"data":{"nonce":5}}})", std::nullopt},
      {"data lista", R"({"result":{"data":[]}})", std::nullopt},
      {"nao e JSON", "<html>", std::nullopt},
      {"lixo depois", R"({"result":{"data":{"nonce":"QQ=="}}} x)", std::nullopt},
      {"vazio", "", std::nullopt},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    auto r = decodificarDesafio(caso.corpo);
    // Fatal on purpose: past this point r and caso.nonce agree, so both can be dereferenced in the
    // branch below.
    ASSERT_EQ(r.has_value(), caso.nonce.has_value());
    if (r) {
      EXPECT_EQ(*r, *caso.nonce);
    } else {
      EXPECT_TRUE(r.error().tem(Tipo::Invalido));
    }
  }
}

TEST_F(BackendTest, IdentificadorViraUmSoSegmentoDeCaminho) {
  EXPECT_EQ(rotaDispositivo("dsp-0a1b", "desafio"), "/api/agentes/dispositivo/dsp-0a1b/desafio");
  // Characters that would end the segment or start a query or fragment are escaped, and so is '%'
  // itself, so the identifier cannot alter the rest of the route.
  EXPECT_EQ(escaparSegmento("a?b#c d%e/f"), "a%3Fb%23c%20d%25e%2Ff");
  // A segment made of just two dots means the parent directory in a URL, so its dots are escaped.
  // Inside a longer name, as in the next case, they are harmless and stay.
  EXPECT_EQ(escaparSegmento(".."), "%2E%2E");
  EXPECT_EQ(escaparSegmento("a..b"), "a..b");
  // Escaping works byte by byte: the two UTF-8 bytes of one accented letter become two separate
  // escapes.
  EXPECT_EQ(escaparSegmento("x\xc3\xa9"), "x%C3%A9");
}

// ---- the device challenge

class DesafioTest : public BackendTest {
 protected:
  // c_ holds the address of servidor_, which already exists as a member, so each test only has to
  // script the challenge route.
  void SetUp() override {
    BackendTest::SetUp();
    c_ = dispositivo(servidor_.url(), std::chrono::system_clock::now(),
                     std::chrono::system_clock::now() + 24h);
  }
  Config c_;
};

TEST_F(DesafioTest, AssinaONonceComAChaveDoCofre) {
  servidor_.responder("/api/agentes/dispositivo/dsp-teste/desafio",
                      {.corpo = envelope({{"nonce", "AAECAwQFBgcICQ=="}})});
  auto prova = provarPosse(teste::clienteHttp(), c_, *chaveDoCofre(c_, cofre_), {});
  ASSERT_TRUE(prova) << prova.error().mensagem();
  EXPECT_EQ(prova->nonce, "AAECAwQFBgcICQ==");
  // Checks the signature with the public half of chavePem_, so the proof must come from that
  // private key and cover the nonce exactly as returned.
  EXPECT_TRUE(teste::nonceAssinadoPor(teste::publicaDaChavePrivada(chavePem_), prova->nonce,
                                      prova->assinatura));
  EXPECT_EQ(servidor_.pedidos().back().metodo, "GET");
  EXPECT_EQ(servidor_.pedidos().back().cabecalho("content-type"), "application/json");
}

// Covers both ways a challenge can fail after an answer arrives: a refusing status, and a body
// without a usable nonce. Both messages quote at most the first 200 bytes of the body.
TEST_F(DesafioTest, RecusasCitamDuzentosBytes) {
  // The page is 413 bytes long (6 + 400 + 7), so the expected quote is "<html>" followed by 194 of
  // the x's, without the closing tag.
  const std::string html = "<html>" + std::string(400, 'x') + "</html>";
  const auto chave = *chaveDoCofre(c_, cofre_);
  // The second text opens the message for a refusing status; the first one is used when the
  // request itself fails, as the last test here shows.
  const TextosDesafio renovacao{"pedir desafio de renovacao", "desafio de renovacao recusado"};
  struct Caso {
    const char* nome;
    RespostaRoteirizada resposta;
    TextosDesafio textos;
    std::string esperado;
    Tipo tipo;
  };
  const Caso casos[] = {
      {"404 com HTML longo",
       {.status = 404, .corpo = html},
       {},
       "desafio recusado (HTTP 404): " + html.substr(0, 200),
       Tipo::Recusado},
      {"404 na renovacao",
       {.status = 404, .corpo = html},
       renovacao,
       "desafio de renovacao recusado (HTTP 404): " + html.substr(0, 200),
       Tipo::Recusado},
      {"nonce vazio",
       {.corpo = envelope({{"nonce", ""}, {"pad", std::string(300, 'p')}})},
       {},
       "desafio ilegivel: " +
           envelope({{"nonce", ""}, {"pad", std::string(300, 'p')}}).substr(0, 200),
       Tipo::Invalido},
      {"nao e JSON", {.corpo = "oi"}, {}, "desafio ilegivel: oi", Tipo::Invalido},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    // Each pass replaces the previous script for the same path, so the cases can share one server
    // and one key.
    servidor_.responder("/api/agentes/dispositivo/dsp-teste/desafio", caso.resposta);
    auto r = provarPosse(teste::clienteHttp(), c_, chave, caso.textos);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().mensagem(), caso.esperado);
    EXPECT_TRUE(r.error().tem(caso.tipo));
  }
}

TEST_F(DesafioTest, NonceSemPreenchimentoERecusadoSemNadaAssinado) {
  // The same nonce that the signing test accepts, minus its two '=' characters, so missing padding
  // is the sole reason for the refusal.
  servidor_.responder("/api/agentes/dispositivo/dsp-teste/desafio",
                      {.corpo = envelope({{"nonce", "AAECAwQFBgcICQ"}})});
  auto r = provarPosse(teste::clienteHttp(), c_, *chaveDoCofre(c_, cofre_), {});
  ASSERT_FALSE(r);
  // Matches only the start, because the position of the bad byte follows.
  EXPECT_THAT(r.error().mensagem(),
              StartsWith("nonce ilegivel: illegal base64 data at input byte"));
  EXPECT_TRUE(r.error().tem(Tipo::Invalido));
}

TEST_F(DesafioTest, BackendForaDoArERecusaDeTransporte) {
  Config c = c_;
  // Relies on nothing listening on port 1 of the loopback, so the connection fails at once without
  // waiting for a time limit.
  c.BackendURL = "http://127.0.0.1:1";
  auto r = provarPosse(teste::clienteHttp(), c, *chaveDoCofre(c_, cofre_),
                       {"pedir desafio do espelho", "x"});
  ASSERT_FALSE(r);
  // The message joins the caller's first text, the method and the quoted URL. What follows is the
  // transport's own wording, which may vary, so only the start is compared.
  EXPECT_THAT(r.error().mensagem(), StartsWith("pedir desafio do espelho: Get \"http://127.0.0.1:1"
                                               "/api/agentes/dispositivo/dsp-teste/desafio\": "));
}

}  // namespace
}  // namespace zelto::identidade
