// The reference service's own checks, driven by an independent client: OpenSSL through
// base/cripto, a plain HTTP client and a WebSocket client of the tests' own.

#include "referencia/referencia.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "cliente_ws.h"
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/cripto.h"
#include "base/formato.h"
#include "fakes/esperar.h"
#include "fakes/relogio_falso.h"
#include "fakes/temporario.h"
#include "referencia/operador.h"

namespace zelto::referencia {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using teste::ClienteWs;

// What one HTTP exchange gave back. A status of 0 means that no response arrived at all. A body
// that is not JSON leaves corpo in the parser's discarded state, so tests of binary or raw bodies
// read bruto instead.
struct Resposta {
  int status = 0;
  json corpo;
  std::string bruto;
};

// A paired device as the tests hold it: its private key next to the identity and certificate the
// service gave it. The key stays here because later proofs and handshakes must be signed with it.
struct AgenteTeste {
  cripto::ChaveEc chave;
  std::string deviceId, officeKey, role, certPem;
};

// Signs the decoded bytes of the nonce, not its base64 text, and returns the DER signature in
// base64. Both the HTTP proofs and the gateway handshake use this form.
std::string assinar(const cripto::ChaveEc& k, const std::string& nonceBase64) {
  auto bytes = decodificarBase64(nonceBase64);
  EXPECT_TRUE(bytes);
  return codificarBase64(*cripto::assinarEcdsaDer(k, *bytes));
}

// Runs a real service on local ports for each test, with its own temporary directory and a fake
// clock. Expiry of codes, challenges, tokens and certificates is therefore tested by advancing
// relogio_, without waiting.
class ReferenciaTest : public ::testing::Test {
 protected:
  void SetUp() override { iniciar(); }
  // Stops the service while the clock and the directory it was given still exist.
  void TearDown() override { ref_.reset(); }

  // Kept apart from SetUp so that a test can restart the service over the same directory. Call
  // ref_.reset() first, as the restarting tests do, so that two instances do not share the data.
  // Options are read from the fixture at this point, so a knob such as aoReceber_ has to be set
  // before the call.
  void iniciar() {
    Opcoes o;
    o.dados = dir_ / "dados";
    o.relogio = &relogio_;
    // Chosen so that the mirror does not fill whole pages: at 500 records a page, 1203 come as
    // 500, 500 and 203.
    o.espelhoSintetico = 1203;
    o.dirReleases = dir_ / "releases";
    // Short limits, so that the tests in which nobody answers end within seconds.
    o.limiteHandshake = 3s;
    o.limiteResposta = 1500ms;
    o.limiteTunel = 3s;
    o.aoReceber = aoReceber_;
    auto r = Referencia::iniciar(o);
    ASSERT_TRUE(r) << r.error().mensagem();
    ref_ = std::move(*r);
    // Rebuilt at each start, because the client is bound to the port of the instance just started.
    http_ = std::make_unique<httplib::Client>("127.0.0.1", ref_->portaBackend());
  }

  static Resposta resposta(const httplib::Result& r) {
    Resposta x;
    if (!r) return x;
    x.status = r->status;
    x.bruto = r->body;
    // The last argument turns parser exceptions off: a blob, an artefact or an empty body gives a
    // discarded value instead of ending the test with a throw.
    x.corpo = json::parse(r->body, nullptr, false);
    return x;
  }
  Resposta post(const std::string& caminho, const json& corpo, httplib::Headers h = {}) {
    return resposta(http_->Post(caminho.c_str(), h, corpo.dump(), "application/json"));
  }
  Resposta get(const std::string& caminho, httplib::Headers h = {}) {
    return resposta(http_->Get(caminho.c_str(), h));
  }

  // Takes the code straight from the service object, as an operator would issue it, so pairing
  // tests start with the device's own request.
  std::string codigo(const std::string& escritorio = "esc-1", const std::string& role = "estacao") {
    auto c = ref_->emitirCodigo(escritorio, role);
    EXPECT_TRUE(c);
    return c->codigo;
  }

  // Returns the raw answer without checking it, so the same request serves the accepted and the
  // refused cases. The request names its subject "pendente", since the device has no id until the
  // service answers.
  Resposta pedirPareamento(const std::string& cod, const cripto::ChaveEc& k) {
    return post("/api/agentes/parear", {{"codigo", cod},
                                        {"csr", *cripto::gerarCsr(k, "pendente", "ZELTO Vidudo")},
                                        {"agentVersion", "0.8.0"},
                                        {"caps", {{"so", "linux"}}}});
  }

  // Pairs a new device with a fresh key and a fresh code. Two calls in one test give two devices,
  // which the handshake test uses to present one device's certificate under the other's id.
  AgenteTeste parear(const std::string& escritorio = "esc-1") {
    auto k = cripto::ChaveEc::gerar();
    auto r = pedirPareamento(codigo(escritorio), *k);
    EXPECT_EQ(r.status, 200) << r.bruto;
    const json& d = r.corpo["result"]["data"];
    return {*k, d.value("deviceId", ""), d.value("officeKey", ""), d.value("role", ""),
            d.value("certPem", "")};
  }

  // Asks for a new challenge. The nonce comes back in base64, the form assinar expects.
  std::string desafio(const std::string& deviceId) {
    auto r = get("/api/agentes/dispositivo/" + deviceId + "/desafio");
    EXPECT_EQ(r.status, 200) << r.bruto;
    return r.corpo["result"]["data"].value("nonce", "");
  }

  // Challenge, signature and the operation's own members.
  Resposta provar(const AgenteTeste& a, const std::string& rota, json extra,
                  const cripto::ChaveEc* outraChave = nullptr) {
    // A fresh challenge for each proof, because a nonce is accepted once. Tests of replay or age
    // skip this helper and build the body by hand.
    std::string nonce = desafio(a.deviceId);
    extra["nonce"] = nonce;
    // With outraChave the request still names device a but is signed by another key, which is how
    // a test provokes a bad signature.
    extra["assinatura"] = assinar(outraChave ? *outraChave : a.chave, nonce);
    return post(rota, extra);
  }

  // A failed read marks the test as failed and yields a null value; a frame that is not JSON
  // yields a discarded one.
  json lerJson(ClienteWs& c) {
    auto q = c.ler();
    EXPECT_TRUE(q) << (q ? "" : q.error().mensagem());
    return q ? json::parse(q->dados, nullptr, false) : json();
  }

  // hello and the answer to the challenge; returns the gateway's verdict message.
  json handshake(ClienteWs& c, const AgenteTeste& a, const std::string& certPem,
                 const cripto::ChaveEc& chaveQueAssina) {
    // The certificate and the signing key are parameters apart from the agent, so that a test can
    // claim a's deviceId while presenting another certificate or signing with another key.
    EXPECT_TRUE(c.enviar(json{
        {"type", "hello"},
        {"deviceId", a.deviceId},
        {"certPem", certPem},
        {"agentVersion", "0.8.0"},
        {"caps",
         json::object()}}.dump()));
    json d = lerJson(c);
    EXPECT_EQ(d.value("type", ""), "desafio") << d.dump();
    // The answer can be built only now, since it signs the nonce that came in the challenge.
    EXPECT_TRUE(c.enviar(
        json{{"type", "desafio_resposta"}, {"assinatura", assinar(chaveQueAssina, d["nonce"])}}
            .dump()));
    return lerJson(c);
  }

  // Opens the device's control channel and returns it past the welcome, so the next message read
  // belongs to the test.
  std::unique_ptr<ClienteWs> canal(const AgenteTeste& a) {
    auto c = ClienteWs::conectar(ref_->portaGateway(), "/vidudo/ws");
    EXPECT_TRUE(c);
    json b = handshake(**c, a, a.certPem, a.chave);
    EXPECT_EQ(b.value("type", ""), "bemvindo") << b.dump();
    return std::move(*c);
  }

  // Declaration order matters here: dir_ is computed from tmp_, and the service holds a pointer to
  // relogio_. Members are destroyed in reverse order, so the directory and the clock outlive ref_.
  teste::DiretorioTemporario tmp_;
  std::filesystem::path dir_ = tmp_.raiz();
  teste::RelogioFalso relogio_;
  std::function<void(const std::string&, const json&)> aoReceber_;
  std::unique_ptr<Referencia> ref_;
  std::unique_ptr<httplib::Client> http_;
};

// ---------------------------------------------------------------- pairing

TEST_F(ReferenciaTest, PareamentoEmiteCertificadoDaCaParaAChaveDoPedido) {
  // The request carried "pendente" as its subject, yet the certificate must come out with the
  // assigned deviceId. The role and the office come from the code, not from the request.
  auto k = cripto::ChaveEc::gerar();
  auto r = pedirPareamento(codigo("esc-1", "servidor"), *k);
  ASSERT_EQ(r.status, 200) << r.bruto;
  EXPECT_EQ(r.corpo["code"], 200);
  const json& d = r.corpo["result"]["data"];
  EXPECT_EQ(d["officeKey"], "esc-1");
  EXPECT_EQ(d["role"], "servidor");
  auto cert = cripto::Certificado::lerPem(d["certPem"].get<std::string>());
  auto ca = cripto::Certificado::lerPem(d["caPem"].get<std::string>());
  ASSERT_TRUE(cert && ca);
  EXPECT_TRUE(cert->emitidoPor(*ca));
  // Ties the certificate to the key that signed the request; a certificate for any other key would
  // be useless to the device.
  EXPECT_TRUE(cert->mesmaChave(*k));
  EXPECT_EQ(cert->sujeitoCn(), d["deviceId"]);
  EXPECT_EQ(d["certFingerprint"], cert->impressaoDigital());
  EXPECT_EQ(d["certNotAfter"], rfc3339Utc(cert->naoDepois()));
  // An exact comparison works because the test does not advance the fake clock between pairing and
  // this line.
  EXPECT_EQ(cert->naoDepois(),
            relogio_.agoraCivil() + std::chrono::hours(24 * 90));  // the default validity
}

TEST_F(ReferenciaTest, CodigoUsadoExpiradoOuDesconhecidoERecusado) {
  auto k = cripto::ChaveEc::gerar();
  // By the time it is tried again this code is 16 minutes old as well as used. The expected answer
  // is still "codigo_usado", so the check for use must come before the check for age.
  std::string usado = codigo();
  ASSERT_EQ(pedirPareamento(usado, *k).status, 200);
  std::string expirado = codigo();
  relogio_.avancar(16min);
  struct Caso {
    const char* nome;
    std::string codigo;
    int status;
    const char* erro;
  } casos[] = {
      {"usado", usado, 403, "codigo_usado"},
      {"expirado", expirado, 403, "codigo_expirado"},
      {"desconhecido", "ZZZZZZZZ", 404, "codigo_desconhecido"},
  };
  for (auto& c : casos) {
    SCOPED_TRACE(c.nome);
    auto r = pedirPareamento(c.codigo, *k);
    EXPECT_EQ(r.status, c.status);
    // The body repeats the HTTP status in its "code" member, and a client may read either.
    EXPECT_EQ(r.corpo["code"], c.status);
    EXPECT_EQ(r.corpo["erro"], c.erro) << r.bruto;
  }
  // A code typed in lower case with blanks around it is the same code.
  std::string novo = codigo();
  for (char& ch : novo) ch = static_cast<char>(std::tolower(ch));
  EXPECT_EQ(pedirPareamento("  " + novo + " ", *k).status, 200);
}

TEST_F(ReferenciaTest, PareamentoRecusaPedidoAdulterado) {
  auto k = cripto::ChaveEc::gerar();
  // The code is valid, so the refusal can come only from the unreadable request.
  auto r = post("/api/agentes/parear", {{"codigo", codigo()}, {"csr", "nao e PEM"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.corpo["erro"], "csr_invalido");
  // Valid JSON of the wrong shape, an array where an object is expected, must be refused with 400
  // as well.
  EXPECT_EQ(post("/api/agentes/parear", json::array()).status, 400);
}

// ---------------------------------------------------------------- device proof

TEST_F(ReferenciaTest, RenovacaoExigeAssinaturaEAMesmaChave) {
  AgenteTeste a = parear();
  const std::string rota = "/api/agentes/dispositivo/" + a.deviceId + "/renovar";
  auto csr = *cripto::gerarCsr(a.chave, a.deviceId, "ZELTO Vidudo");
  // Changed after the pairing, so it applies to the renewed certificate. The clock then moves one
  // hour, which shows where validity starts: pairing at T, renewal at T+1h, expiry at T+3h.
  ref_->ajustarValidadeCertificado(2h);
  relogio_.avancar(1h);
  auto r = provar(a, rota, {{"csr", csr}, {"agentVersion", "0.8.1"}});
  ASSERT_EQ(r.status, 200) << r.bruto;
  auto novo = cripto::Certificado::lerPem(r.corpo["result"]["data"]["certPem"].get<std::string>());
  ASSERT_TRUE(novo);
  EXPECT_TRUE(novo->mesmaChave(a.chave));
  EXPECT_EQ(novo->naoDepois(), relogio_.agoraCivil() + 2h);

  // Here the proof is good but the request carries a new key, so the answer is 403: a renewal
  // cannot change the device's key. The next case is the reverse, a good request with a bad
  // signature, and gets 401.
  auto outra = cripto::ChaveEc::gerar();
  auto csrOutra = *cripto::gerarCsr(*outra, a.deviceId, "ZELTO Vidudo");
  r = provar(a, rota, {{"csr", csrOutra}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.corpo["erro"], "chave_diferente");

  r = provar(a, rota, {{"csr", csr}}, &*outra);  // signed with a key that is not the device's
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.corpo["erro"], "assinatura_invalida");

  // A challenge serves once, and only while fresh.
  std::string nonce = desafio(a.deviceId);
  // Built by hand so that the very same nonce and signature can be sent twice.
  json corpo = {{"nonce", nonce}, {"assinatura", assinar(a.chave, nonce)}, {"csr", csr}};
  EXPECT_EQ(post(rota, corpo).status, 200);
  r = post(rota, corpo);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.corpo["erro"], "desafio_invalido");
  nonce = desafio(a.deviceId);
  // The nonce is unused this time, so age alone causes the refusal. Both cases give 401, and the
  // message tells them apart.
  relogio_.avancar(3min);
  r = post(rota, {{"nonce", nonce}, {"assinatura", assinar(a.chave, nonce)}, {"csr", csr}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.corpo["mensagem"], "desafio expirado");
}

TEST_F(ReferenciaTest, BaixaRevogaERecusaDepois) {
  AgenteTeste a = parear();
  // Opened before the device is written off, so that the test can see the live channel being cut.
  auto c = canal(a);
  auto r = provar(a, "/api/agentes/dispositivo/" + a.deviceId + "/baixa",
                  {{"motivo", "desinstalacao na maquina"}});
  ASSERT_EQ(r.status, 200) << r.bruto;
  // The channel of a revoked device is dropped at once.
  EXPECT_FALSE(c->ler(2s));
  // A revoked device is still known and gets 403, while an id that was never paired gets 404.
  r = get("/api/agentes/dispositivo/" + a.deviceId + "/desafio");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.corpo["erro"], "dispositivo_revogado");
  EXPECT_EQ(get("/api/agentes/dispositivo/dsp-nada/desafio").status, 404);

  // The gateway still issues the challenge to a revoked device and refuses after the answer, which
  // is why the full handshake helper works here.
  auto c2 = ClienteWs::conectar(ref_->portaGateway(), "/vidudo/ws");
  ASSERT_TRUE(c2);
  json e = handshake(**c2, a, a.certPem, a.chave);
  EXPECT_EQ(e["type"], "erro");
  // A refused handshake has no status member, unlike the refusal of an operation on an open
  // channel, which carries 403. A client can tell the two by this.
  EXPECT_FALSE(e.contains("status"));
  EXPECT_EQ(e["motivo"], "dispositivo revogado");
  auto ds = ref_->dispositivos();
  ASSERT_TRUE(ds);
  // Revocation marks the record and does not delete it, so the operator still sees the device.
  ASSERT_EQ(ds->size(), 1u);
  EXPECT_TRUE((*ds)[0].revogado);
}

// ---------------------------------------------------------------- gateway

TEST_F(ReferenciaTest, HandshakeDaBemvindoComIdentidadeDoCadastro) {
  AgenteTeste a = parear("esc-7");
  auto c = ClienteWs::conectar(ref_->portaGateway(), "/vidudo/ws");
  ASSERT_TRUE(c);
  // Calls the handshake directly instead of canal, because the members of the welcome are what is
  // tested.
  json b = handshake(**c, a, a.certPem, a.chave);
  EXPECT_EQ(b["type"], "bemvindo");
  EXPECT_EQ(b["deviceId"], a.deviceId);
  EXPECT_EQ(b["officeKey"], "esc-7");
  EXPECT_EQ(b["role"], "estacao");
  EXPECT_TRUE(b["servidorEm"].is_string());
  // Polled, so the test does not depend on the online mark being set before the welcome goes out.
  ASSERT_TRUE(teste::esperarAte([&] {
    auto ds = ref_->dispositivos();
    return ds && ds->size() == 1 && (*ds)[0].online;
  }));
}

TEST_F(ReferenciaTest, HandshakeRecusadoSemStatus) {
  AgenteTeste a = parear();
  // A second authority that certifies a's own public key under a's own deviceId. Everything in
  // that certificate matches the device except its issuer.
  auto outraCa = cripto::ChaveEc::gerar();
  auto agora = relogio_.agoraCivil();
  auto caFalsa =
      cripto::criarCa(*outraCa, {"ZELTO CA de referencia", "ZELTO", 9, agora - 1h, agora + 24h});
  auto certFalso = cripto::emitirCertificado(*caFalsa, *outraCa, a.chave.publica(),
                                             {a.deviceId, a.officeKey, 10, agora - 1h, agora + 1h});
  // A real second device. Its certificate comes from the right authority and its own key signs the
  // challenge, so the one mismatch is the deviceId claimed in hello.
  auto outro = parear();
  auto chaveErrada = cripto::ChaveEc::gerar();
  struct Caso {
    const char* nome;
    std::string certPem;
    const cripto::ChaveEc* assina;
    std::string motivo;
  } casos[] = {
      {"assinatura de outra chave", a.certPem, &*chaveErrada, "assinatura do desafio invalida"},
      {"CA desconhecida", *certFalso->pem(), &a.chave,
       "certificado nao foi emitido pela CA deste servidor"},
      {"certificado de outro dispositivo", outro.certPem, &outro.chave,
       "certificado de outro dispositivo"},
  };
  for (auto& caso : casos) {
    SCOPED_TRACE(caso.nome);
    // A new connection for each case, since the gateway closes the one it refuses.
    auto c = ClienteWs::conectar(ref_->portaGateway(), "/vidudo/ws");
    ASSERT_TRUE(c);
    json e = handshake(**c, a, caso.certPem, *caso.assina);
    EXPECT_EQ(e["type"], "erro");
    EXPECT_FALSE(e.contains("status"));
    EXPECT_EQ(e["motivo"], caso.motivo);
    EXPECT_FALSE((*c)->ler(2s));  // and the gateway hangs up
  }
  // The knob refuses a handshake that would otherwise pass.
  ref_->recusarProximoHandshake("manutencao");
  auto c = ClienteWs::conectar(ref_->portaGateway(), "/vidudo/ws");
  ASSERT_TRUE(c);
  EXPECT_EQ(handshake(**c, a, a.certPem, a.chave)["motivo"], "manutencao");
}

TEST_F(ReferenciaTest, SondaDeOutroEscritorioRecebeErroComStatus403) {
  AgenteTeste a = parear("esc-1");
  auto c = canal(a);
  // The channel belongs to esc-1 and the operation names esc-2. The error echoes the opId, so the
  // sender can match it to its request.
  ASSERT_TRUE(c->enviar(json{
      {"type", "op"},
      {"op", "artefato.solicitar"},
      {"opId", "g1-cross-office"},
      {"officeKey",
       "esc-2"}}.dump()));
  json e = lerJson(*c);
  EXPECT_EQ(e["type"], "erro");
  EXPECT_EQ(e["status"], 403);
  EXPECT_EQ(e["opId"], "g1-cross-office");
  // The same channel is used again on purpose: an operation refused for its office must not close
  // the session.
  ASSERT_TRUE(c->enviar(
      json{{"type", "op"}, {"op", "artefato.solicitar"}, {"opId", "x"}, {"officeKey", "esc-1"}}
          .dump()));
  json ok = lerJson(*c);
  EXPECT_EQ(ok["type"], "ok");
  EXPECT_EQ(ok["officeKey"], "esc-1");
}

TEST_F(ReferenciaTest, OperadorEnviaPedidosERecebeRespostas) {
  AgenteTeste a = parear();
  auto c = canal(a);
  // The device side: answers one job note, one wa.req and one ping, in its own thread.
  std::jthread dispositivo([&] {
    for (int i = 0; i < 3; ++i) {
      json m = lerJson(*c);
      std::string t = m.value("type", "");
      json r;
      if (t == "job.note") {
        // The opId is copied back, since the reply must be matched to the waiting call by it.
        r = {{"type", "job.note.resultado"}, {"opId", m["opId"]}, {"aceito", true}, {"motivo", ""}};
      } else if (t == "wa.req") {
        r = {{"type", "wa.res"},
             {"opId", m["opId"]},
             {"status", 200},
             {"body", {{"caminho", m["caminho"]}}}};
      } else if (t == "ping") {
        // A ping carries no opId here; its "t" value is returned unchanged in the pong.
        r = {{"type", "pong"}, {"t", m["t"]}};
      }
      ASSERT_TRUE(c->enviar(r.dump()));
    }
  });
  auto job = ref_->enviarJob(a.deviceId, "run-1");
  ASSERT_TRUE(job) << job.error().mensagem();
  EXPECT_EQ((*job)["aceito"], true);
  auto wa = ref_->enviarWa(a.deviceId, "GET", "instance/connectionState/x", json::object());
  ASSERT_TRUE(wa) << wa.error().mensagem();
  EXPECT_EQ((*wa)["body"]["caminho"], "instance/connectionState/x");
  auto p = ref_->ping(a.deviceId);
  ASSERT_TRUE(p) << p.error().mensagem();
  EXPECT_TRUE((*p)["t"].is_number_integer());
  // Joined before the test goes on using the channel itself, and so that nobody is left to answer
  // the next job.
  dispositivo.join();
  // Nobody answers now: the call gives up with Temporario; an offline device is NaoEncontrado.
  auto semResposta = ref_->enviarJob(a.deviceId, "run-2");
  ASSERT_FALSE(semResposta);
  EXPECT_TRUE(semResposta.error().tem(Tipo::Temporario));
  EXPECT_TRUE(ref_->enviarJob("dsp-ausente", "r").error().tem(Tipo::NaoEncontrado));

  // Health reports show up in the operator's list and page.
  ASSERT_TRUE(
      c->enviar(json{{"type", "health"}, {"health", {{"saude", {{"cpuPercent", 12.5}}}}}}.dump()));
  // A health message has no reply to wait for, so the test polls until the report is stored.
  ASSERT_TRUE(teste::esperarAte([&] {
    auto ds = ref_->dispositivos();
    return ds && !(*ds)[0].ultimaSaude.empty();
  }));
  // The operator's page and list are served on a port of their own, apart from the backend and the
  // gateway.
  httplib::Client op("127.0.0.1", ref_->portaOperador());
  auto pagina = op.Get("/");
  ASSERT_TRUE(pagina);
  EXPECT_NE(pagina->body.find("12.5"), std::string::npos);
  auto lista = op.Get("/operador/dispositivos");
  ASSERT_TRUE(lista);
  EXPECT_EQ(json::parse(lista->body)[0]["online"], true);
}

TEST_F(ReferenciaTest, BotoesDeFalhaDoGateway) {
  AgenteTeste a = parear();
  // Refuses the HTTP upgrade itself, before any WebSocket message. It applies to one connection,
  // which is why canal succeeds a few lines later.
  ref_->recusarProximoUpgrade(403, R"({"erro":"proibido"})");
  int status = 0;
  std::string corpo;
  auto recusado = ClienteWs::conectar(ref_->portaGateway(), "/vidudo/ws", &status, &corpo);
  ASSERT_FALSE(recusado);
  EXPECT_EQ(status, 403);
  EXPECT_EQ(corpo, R"({"erro":"proibido"})");

  auto c = canal(a);
  // Sent as it is, without being wrapped in JSON, so that a client can be tested against a
  // malformed text frame.
  ASSERT_TRUE(ref_->enviarFrameBruto(a.deviceId, "isto nao e JSON"));
  auto q = c->ler();
  ASSERT_TRUE(q);
  EXPECT_EQ(q->dados, "isto nao e JSON");
  EXPECT_FALSE(q->binario);
  // An upload is answered with the status the knob sets, under the upload's opId.
  ref_->statusWordSalvo(500);
  ASSERT_TRUE(c->enviar(json{{"type", "word.salvo"},
                             {"opId", "s1-1"},
                             {"sessionId", "s1"},
                             {"conteudoBase64", codificarBase64("doc")}}
                            .dump()));
  json salvo = lerJson(*c);
  EXPECT_EQ(salvo["type"], "word.salvo.resultado");
  EXPECT_EQ(salvo["opId"], "s1-1");
  EXPECT_EQ(salvo["status"], 500);

  // The first call closes the live session. The second finds none, so it returns NaoEncontrado
  // instead of a silent success.
  ASSERT_TRUE(ref_->fecharSessao(a.deviceId));
  EXPECT_FALSE(c->ler(2s));
  EXPECT_TRUE(ref_->fecharSessao(a.deviceId).error().tem(Tipo::NaoEncontrado));

  // A delayed challenge arrives, late.
  ref_->atrasarProximoEnvio("desafio", 300ms);
  auto c2 = ClienteWs::conectar(ref_->portaGateway(), "/vidudo/ws");
  ASSERT_TRUE(c2);
  // Taken before hello is sent, so that the whole delay of the challenge falls inside the measured
  // span.
  auto inicio = std::chrono::steady_clock::now();
  ASSERT_TRUE((*c2)->enviar(
      json{{"type", "hello"}, {"deviceId", a.deviceId}, {"certPem", a.certPem}}.dump()));
  EXPECT_EQ(lerJson(**c2)["type"], "desafio");
  EXPECT_GE(std::chrono::steady_clock::now() - inicio, 300ms);
}

// The soak's switches: a gateway that goes away and comes back on its port, one that stops
// reading and then reads on from where it stopped, and the observer that sees every message.
TEST_F(ReferenciaTest, GatewayDerrubadoVoltaNaMesmaPortaELeituraPausadaRetoma) {
  std::mutex mu;
  std::vector<std::string> vistos;
  // Records the type followed by "n" when present, so {"type":"pausa","n":"1"} becomes "pausa1"
  // and the final list shows order as well as count. The lock is needed because the service may
  // call this from another thread.
  aoReceber_ = [&](const std::string&, const json& m) {
    std::lock_guard lk(mu);
    vistos.push_back(m.value("type", "") + m.value("n", ""));
  };
  // The service from SetUp was started without this observer, so it has to be started again to
  // receive it.
  ref_.reset();
  iniciar();
  // Returns a copy made under the lock, so the callers can inspect the list while messages keep
  // arriving.
  auto tipos = [&] {
    std::lock_guard lk(mu);
    return vistos;
  };
  AgenteTeste a = parear();
  const auto porta = ref_->portaGateway();
  auto c = canal(a);

  // Dropping the gateway ends the open channel, refuses new connections and takes the device
  // offline, all checked below. The rest of the service stays up.
  ref_->derrubarGateway();
  EXPECT_FALSE(c->ler(2s));
  EXPECT_FALSE(ClienteWs::conectar(porta, "/vidudo/ws"));
  EXPECT_TRUE(ref_->ping(a.deviceId).error().tem(Tipo::NaoEncontrado));
  ASSERT_TRUE(ref_->religarGateway());
  EXPECT_EQ(ref_->portaGateway(), porta);
  // The old session does not come back with the gateway; the device connects and shakes hands
  // again with the same certificate.
  c = canal(a);

  ref_->pausarLeitura(true);
  ASSERT_TRUE(c->enviar(json{{"type", "pausa"}, {"n", "1"}}.dump()));
  ASSERT_TRUE(c->enviar(json{{"type", "pausa"}, {"n", "2"}}.dump()));
  // The read already waiting takes one message; nothing after it is read.
  ASSERT_TRUE(teste::esperarAte([&] { return tipos().size() == 5; }));
  // Waits 300 ms for something that must not happen, so here a timeout is the success.
  EXPECT_FALSE(teste::esperarAte([&] { return tipos().size() > 5; }, 300ms));
  // Writes go on meanwhile.
  ASSERT_TRUE(ref_->enviarMensagem(a.deviceId, json{{"type", "ok"}}));
  EXPECT_EQ(lerJson(*c)["type"], "ok");
  ref_->pausarLeitura(false);
  // The second message was held back, not lost: it is read once reading resumes, without being
  // sent again.
  ASSERT_TRUE(teste::esperarAte([&] { return tipos().size() == 6; })) << tipos().size();
  EXPECT_EQ(tipos(), (std::vector<std::string>{"hello", "desafio_resposta", "hello",
                                               "desafio_resposta", "pausa1", "pausa2"}));
}

TEST_F(ReferenciaTest, TunelEmendaNavegadorEAgenteTextoETextoBinarioEBinario) {
  AgenteTeste a = parear();
  auto c = canal(a);
  std::unique_ptr<ClienteWs> navegador;
  // The browser's connection does not complete until the agent opens its end, so it needs its own
  // thread while the test plays the agent.
  std::jthread cliente([&] {
    auto n = ClienteWs::conectar(ref_->portaGateway(), "/browser/" + a.deviceId);
    ASSERT_TRUE(n) << n.error().mensagem();
    navegador = std::move(*n);
  });
  json abrir = lerJson(*c);
  ASSERT_EQ(abrir["type"], "tunnel.open");
  std::string nonce = abrir["nonce"];
  // The agent joins the tunnel over a second connection. The nonce from tunnel.open pairs it with
  // the waiting browser.
  auto agente = ClienteWs::conectar(ref_->portaGateway(), "/vidudo/tunnel?nonce=" + nonce);
  ASSERT_TRUE(agente) << agente.error().mensagem();
  // The thread writes navegador, so it must have finished before the test reads that pointer.
  cliente.join();
  ASSERT_TRUE(navegador);

  // The explicit length is required: the first byte is zero, and without it the string would be
  // empty. The bytes are not valid UTF-8 either, so they could not pass as a text frame.
  const std::string binario("\x00\x01\xff\x80", 4);
  ASSERT_TRUE(navegador->enviar(R"({"id":1,"method":"Browser.getVersion"})"));
  ASSERT_TRUE(navegador->enviar(binario, true));
  // Two frames of different kinds in a row check that order, content and frame type all survive
  // the relay.
  auto q1 = (*agente)->ler();
  auto q2 = (*agente)->ler();
  ASSERT_TRUE(q1 && q2);
  EXPECT_EQ(q1->dados, R"({"id":1,"method":"Browser.getVersion"})");
  EXPECT_FALSE(q1->binario);
  EXPECT_EQ(q2->dados, binario);
  EXPECT_TRUE(q2->binario);
  ASSERT_TRUE((*agente)->enviar(R"({"id":1,"result":{}})"));
  auto volta = navegador->ler();
  ASSERT_TRUE(volta);
  EXPECT_EQ(volta->dados, R"({"id":1,"result":{}})");

  // A nonce serves once; the agent closing its side drops the browser's.
  int status = 0;
  EXPECT_FALSE(ClienteWs::conectar(ref_->portaGateway(), "/vidudo/tunnel?nonce=" + nonce, &status));
  EXPECT_EQ(status, 404);
  (*agente)->fechar();
  EXPECT_FALSE(navegador->ler(2s));
}

TEST_F(ReferenciaTest, TunelQueOAgenteNaoAbreRespondeAoNavegador) {
  AgenteTeste a = parear();
  auto c = canal(a);
  int status = 0;
  std::string corpo;
  // The thread writes status and corpo, so both are read only after the join.
  std::jthread cliente([&] {
    EXPECT_FALSE(
        ClienteWs::conectar(ref_->portaGateway(), "/browser/" + a.deviceId, &status, &corpo));
  });
  json abrir = lerJson(*c);
  // The agent reports over its control channel that it cannot open the tunnel. The nonce tells the
  // gateway which waiting browser gets the 502 and the reason.
  ASSERT_TRUE(c->enviar(json{{"type", "tunnel.falha"},
                             {"nonce", abrir["nonce"]},
                             {"motivo", "vidudo sem Chromium (rodando com -sem-browser)"}}
                            .dump()));
  cliente.join();
  EXPECT_EQ(status, 502);
  EXPECT_NE(corpo.find("vidudo sem Chromium"), std::string::npos);
  // The nonce lets the browser's side find the agent's own account of the failure.
  EXPECT_EQ(json::parse(corpo, nullptr, false).value("nonce", ""), abrir["nonce"]);
  // With no such device connected there is nobody to ask, so the answer is 404 and not 502.
  int offline = 0;
  EXPECT_FALSE(ClienteWs::conectar(ref_->portaGateway(), "/browser/dsp-nada", &offline));
  EXPECT_EQ(offline, 404);
}

// ---------------------------------------------------------------- mirror

TEST_F(ReferenciaTest, EspelhoPaginaComCursorDesdeChavesEBlobs) {
  AgenteTeste a = parear();
  // The mirror session is opened by a signed proof; the routes after it take the bearer token
  // returned here.
  auto s = provar(a, "/api/agentes/espelho/" + a.deviceId + "/sessao", json::object());
  ASSERT_EQ(s.status, 200) << s.bruto;
  std::string token = s.corpo["result"]["data"]["token"];
  EXPECT_TRUE(s.corpo["result"]["data"]["escritorioid"].is_number_integer());
  httplib::Headers h = {{"Authorization", "Bearer " + token}, {"X-Agent-Device", a.deviceId}};

  // No token gives 401. A good token sent with another device's id gives 403, so the token is
  // bound to the device that opened the session.
  EXPECT_EQ(get("/api/agentes/espelho/manifesto").status, 401);
  EXPECT_EQ(get("/api/agentes/espelho/manifesto",
                {{"Authorization", "Bearer " + token}, {"X-Agent-Device", "dsp-outro"}})
                .status,
            403);
  auto m = get("/api/agentes/espelho/manifesto", h);
  ASSERT_EQ(m.status, 200);
  ASSERT_EQ(m.corpo["result"]["data"]["consultas"].size(), 4u);

  // Whole pull: 1203 records in pages of 500, one clock for all pages.
  auto puxar = [&](const std::string& desde, std::set<std::string>& chaves) {
    std::string cursor, relogio;
    int paginas = 0;
    do {
      std::string rota = "/api/agentes/espelho/consulta/arquivos?limite=500";
      if (!desde.empty()) rota += "&desde=" + httplib::detail::encode_query_param(desde);
      if (!cursor.empty()) rota += "&cursor=" + cursor;
      auto p = get(rota, h);
      EXPECT_EQ(p.status, 200) << p.bruto;
      const json& d = p.corpo["result"]["data"];
      for (auto& l : d["linhas"]) {
        chaves.insert(l["chave"].get<std::string>());
        EXPECT_EQ(l["hash"].get<std::string>().size(), 64u);
      }
      // The first page has nothing to compare with. After it the clock must not move between
      // pages, or a change made during the pull could fall between two pulls.
      if (paginas > 0) {
        EXPECT_EQ(d["relogio"], relogio);
      }
      relogio = d["relogio"];
      // A proximoCursor that is not a string marks the last page.
      cursor = d["proximoCursor"].is_string() ? d["proximoCursor"].get<std::string>() : "";
      ++paginas;
    } while (!cursor.empty() && paginas < 10);
    return relogio;
  };
  std::set<std::string> todas;
  std::string relogio = puxar("", todas);
  // Counted over a set of keys, so a record repeated on two pages cannot hide one that was
  // skipped.
  EXPECT_EQ(todas.size(), 1203u);

  // Moves the clock past the one returned by the full pull, so that the three changes are clearly
  // later than desde.
  relogio_.avancar(1s);
  ASSERT_EQ(*ref_->alterarEspelho("arquivos", 3), 3u);
  std::set<std::string> mudadas;
  puxar(relogio, mudadas);
  EXPECT_EQ(mudadas.size(), 3u);

  // The full list of keys is where deletions show: the three changes kept their records, so 1203
  // less 2 leaves 1201.
  ASSERT_EQ(*ref_->apagarEspelho("arquivos", 2), 2u);
  auto ch = get("/api/agentes/espelho/chaves/arquivos", h);
  ASSERT_EQ(ch.status, 200);
  EXPECT_EQ(ch.corpo["result"]["data"]["chaves"].size(), 1201u);

  // One record is enough to follow the link from a row to its blob: sha256 is both the address of
  // the blob and the check on its content.
  auto p = get("/api/agentes/espelho/consulta/arquivos?limite=1", h);
  json registro = p.corpo["result"]["data"]["linhas"][0]["linha"];
  auto blob = get("/api/agentes/espelho/blob/" + registro["sha256"].get<std::string>(), h);
  ASSERT_EQ(blob.status, 200);
  EXPECT_EQ(cripto::shaHex(blob.bruto), registro["sha256"]);
  EXPECT_EQ(blob.bruto.size(), registro["size"].get<std::size_t>());
  EXPECT_EQ(get("/api/agentes/espelho/blob/" + std::string(64, '0'), h).status, 404);
  EXPECT_EQ(get("/api/agentes/espelho/consulta/arquivos?cursor=lixo", h).status, 400);
  EXPECT_EQ(get("/api/agentes/espelho/consulta/nada", h).status, 404);

  // The token expires by the service's clock, so the same headers that worked above now get 401.
  relogio_.avancar(2h);
  EXPECT_EQ(get("/api/agentes/espelho/manifesto", h).status, 401);
}

// ---------------------------------------------------------------- release channel

TEST_F(ReferenciaTest, ReleaseAssinadoComAChaveImpressa) {
  // The versions are chosen to tell numeric order from text order: as text "0.8.1" sorts after
  // "0.10.0", but the newer release is 0.10.0.
  std::filesystem::create_directories(dir_ / "releases" / "0.8.1");
  std::filesystem::create_directories(dir_ / "releases" / "0.10.0");
  // The temporary streams close at the end of their statements, so both files are complete before
  // the manifest is requested.
  std::ofstream(dir_ / "releases" / "0.8.1" / "zelto-vidudo") << "velho";
  std::ofstream(dir_ / "releases" / "0.10.0" / "zelto-vidudo-linux-amd64") << "binario novo";
  auto r = get("/api/agentes/release/manifesto?canal=estavel");
  ASSERT_EQ(r.status, 200) << r.bruto;
  // The manifest travels as base64 because the signature covers its exact bytes; parsing and
  // writing it again could change them. So the signature is checked on the decoded bytes, and the
  // JSON is read after that.
  auto manifesto = decodificarBase64(r.corpo["manifesto"].get<std::string>());
  auto sig = decodificarBase64(r.corpo["assinatura"].get<std::string>());
  auto chave = decodificarBase64(ref_->chavePublicaRelease());
  ASSERT_TRUE(manifesto && sig && chave);
  // An Ed25519 public key has 32 bytes, which base64 with padding turns into 44 characters.
  EXPECT_EQ(ref_->chavePublicaRelease().size(), 44u);
  EXPECT_TRUE(cripto::verificarEd25519(*chave, *manifesto, *sig));
  json m = json::parse(*manifesto);
  EXPECT_EQ(m["versao"], "0.10.0");
  // The platform key matches the end of the file name, "linux-amd64", and arquivo gives the name
  // to ask for in the artefact route.
  const json& art = m["artefatos"]["linux-amd64"];
  EXPECT_EQ(art["sha256"], cripto::shaHex("binario novo"));
  auto bin = get("/api/agentes/release/artefato/0.10.0/" + art["arquivo"].get<std::string>());
  EXPECT_EQ(bin.status, 200);
  EXPECT_EQ(bin.bruto, "binario novo");
  // Names that climb out of the release directory get a plain 404, including the one aimed at the
  // database file.
  EXPECT_EQ(get("/api/agentes/release/artefato/0.10.0/..").status, 404);
  EXPECT_EQ(get("/api/agentes/release/artefato/../referencia.db").status, 404);
  EXPECT_EQ(get("/api/agentes/release/manifesto?canal=beta").status, 404);

  // The key survives a restart of the service.
  std::string antes = ref_->chavePublicaRelease();
  // The old instance is closed before the new one opens the same data directory. The key must
  // persist because clients check releases against it.
  ref_.reset();
  iniciar();
  EXPECT_EQ(ref_->chavePublicaRelease(), antes);
}

TEST_F(ReferenciaTest, RotaComFalhaPedida) {
  // The rule matches by the start of the path, so it catches a request for any device. Once used
  // up, the route answers as usual, here 404 for an unknown device.
  ref_->falharRota({"GET", "/api/agentes/dispositivo/", 409, R"({"erro":"x"})", 1, 0ms});
  auto r = get("/api/agentes/dispositivo/qualquer/desafio");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.bruto, R"({"erro":"x"})");
  EXPECT_EQ(get("/api/agentes/dispositivo/qualquer/desafio").status, 404);  // once only

  // A status of 0 replaces nothing: the request is held for 300 ms and then handled normally. The
  // 404 comes from the release route itself, as this test creates no releases.
  ref_->falharRota({"", "/api/agentes/release/", 0, "", 1, 300ms});
  auto inicio = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/api/agentes/release/manifesto").status, 404);  // late, then answered normally
  EXPECT_GE(std::chrono::steady_clock::now() - inicio, 300ms);
}

TEST(PaginaOperadorTest, EscapaTudoQueInsere) {
  Dispositivo d;
  d.deviceId = "dsp-<script>alert(1)</script>";
  // Covers the ampersand and both quotes, which matter inside attributes; the deviceId covers the
  // angle brackets.
  d.officeKey = "a&b\"c'";
  // A string where a number is expected: the value comes from the device, so the page cannot rely
  // on its type.
  d.ultimaSaude = R"({"saude":{"cpuPercent":"<b>"}})";
  std::string h = paginaOperador({d});
  // The page's own script is the only one.
  EXPECT_EQ(h.find("<script>alert"), std::string::npos);
  // The first and the last match being the same position means that the tag occurs at most once.
  EXPECT_EQ(h.find("<script>"), h.rfind("<script>"));
  EXPECT_EQ(h.find("<b>"), std::string::npos);
  // The escaped text must be present, so the page cannot pass by simply dropping the values.
  EXPECT_NE(h.find("dsp-&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(h.find("a&amp;b&quot;c&#39;"), std::string::npos);
}

TEST(PaginaOperadorTest, FigurasEmUnidadesHumanasEIdadesRelativas) {
  // This is 2025-12-15T12:00:00Z, the moment from which the ages below are counted.
  const auto agora = std::chrono::system_clock::from_time_t(1765800000);
  const std::pair<const char*, const char*> idades[] = {
      {"2025-12-15T12:00:00Z", "0 s ago"},
      {"2025-12-15T11:59:01Z", "59 s ago"},
      {"2025-12-15T11:58:00Z", "2 min ago"},
      {"2025-12-15T11:00:00Z", "1 h ago"},
      {"2025-12-13T11:00:00Z", "2 d ago"},
      {"2025-12-15T12:00:30Z", "just now"},
      {"", "never"},
  };
  // Ages are cut down, not rounded: 49 hours gives "2 d ago". A time ahead of the clock, such as
  // 12:00:30, reads "just now" instead of a negative age.
  for (const auto& [t, esperado] : idades) EXPECT_EQ(idade(t, agora), esperado) << t;

  Dispositivo d;
  d.deviceId = "dsp-1";
  d.online = true;
  d.certNotAfter = "2026-03-15T23:13:38Z";
  d.conectadoEm = "2025-12-15T11:57:55Z";
  d.ultimaSaudeEm = "2025-12-15T11:59:55Z";
  // The figures test the formatting: 12.345 becomes 12.3, and 14790656 bytes divided by 1048576 is
  // 14.1 MB.
  d.ultimaSaude =
      R"({"saude":{"cpuPercent":12.345,"rssBytes":14790656,"contextosAtivos":2,"jobs24h":7,)"
      R"("chromiumUp":true}})";
  // The same fixed time is passed in, so 11:57:55 is 125 seconds back and reads 2 min, and
  // 11:59:55 reads 5 s.
  const std::string h = paginaOperador({d}, agora);
  for (const char* t :
       {">12.3%<", ">14.1 MB<", ">2<", ">7<", ">no ar<", ">2026-03-15<", "conectado 2 min ago",
        "saude 5 s ago", ">online<", "data-acao=\"ping\" data-device=\"dsp-1\"",
        "data-acao=\"job\" data-device=\"dsp-1\""}) {
    EXPECT_NE(h.find(t), std::string::npos) << t;
  }
  // Catches the byte count slipping through in exponent form, as in 1.47907e+07.
  EXPECT_EQ(h.find("e+07"), std::string::npos);
  // A revoked device gets no action buttons.
  d.revogado = true;
  EXPECT_EQ(paginaOperador({d}, agora).find("data-acao=\"ping\" data-device"), std::string::npos);
}

}  // namespace
}  // namespace zelto::referencia
