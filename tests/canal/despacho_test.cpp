// The dispatch of incoming control channel messages, frame by frame, with the session's send
// captured: exact replies, log lines and the errors that end a session.

#include "canal/despacho.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/formato.h"
#include "base/log.h"
#include "fakes/log_capturado.h"
#include "fakes/servicos_canal.h"

namespace zelto::canal {
namespace {

using nlohmann::json;

// Each service callback and session hook set here captures the fixture and records into its
// members, so a test checks the order of side effects in chamadas_ and the exact replies in
// enviados_. Callbacks read the flags when they run, which lets a test change pausado_ or
// falharEscrita_ while one Despachante stays in use.
class DespachoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new key pair for each test means no signature text can be fixed in advance; the challenge
    // test verifies with the public half instead.
    chave_.emplace(*cripto::ChaveEc::gerar());
    servicos_.fn.estaPausado = [this] { return std::pair{pausado_, pausadoAte_}; };
    // insert().second is true only for the first sight of a run id, so the set gives the once-only
    // answer that job.note depends on. It lives in the fixture and is not cleared between frames.
    servicos_.fn.registrarJob = [this](const std::string& r) { return vistos_.insert(r).second; };
    servicos_.fn.marcarJob = [this](const std::string& r) {
      chamadas_.push_back("marcarJob " + r);
    };
    servicos_.fn.marcarGateway = [this](bool b) {
      chamadas_.push_back(fmt::format("marcarGateway {}", b));
    };
    servicos_.fn.confirmarAtualizacao = [this](std::string_view v) {
      chamadas_.push_back(fmt::format("confirmar {}", v));
    };
    // These figures come back in the welcome test: 1.5 and 3 have to appear in the health frame
    // that follows "bemvindo".
    servicos_.fn.coletarSaude = [] {
      nlohmann::ordered_json s;
      s["cpuPercent"] = 1.5;
      s["jobs24h"] = 3;
      return FigurasSaude{s, 3};
    };
  }

  // Each call builds a separate session over the same fixture state, so two dispatchers in one
  // test add to the same chamadas_ and enviados_. Tests that need an optional handler such as
  // abrirCano or waTratar assign it before calling this.
  Despachante despachante(std::string opOffice = "") {
    SessaoCanal s;
    s.gatewayUrl = "ws://gw.exemplo/";
    s.officeKey = "esc-1";
    s.opOffice = std::move(opOffice);
    // The session holds a bare pointer into chave_, so the fixture's key has to outlive the
    // dispatcher and must not be replaced while one is in use.
    s.chave = &*chave_;
    s.enviar = [this](std::string_view t) -> Resultado<> {
      std::lock_guard lk(mu_);
      // The text is recorded before the failure check, so a write made to fail still leaves its
      // frame in enviados_. The view is copied into a string because it need not outlive the call.
      enviados_.emplace_back(t);
      if (falharEscrita_) return falha("escrever websocket: Broken pipe");
      return {};
    };
    s.iniciarSaude = [this] { chamadas_.push_back("iniciarSaude"); };
    s.emTarefa = [](std::function<void()> f) {
      f();
      return true;
    };  // at once, so replies can be checked
    return Despachante(servicos_.interfaces(), std::move(s));
  }

  // Handles one frame that must not end the session; returns what it sent.
  std::vector<std::string> tratar(Despachante& d, std::string_view quadro) {
    // Clearing first limits the result to this frame's replies. Reading enviados_ here without mu_
    // works because emTarefa runs its function inline, so the sends made through it have finished
    // when tratarQuadro returns.
    enviados_.clear();
    auto r = d.tratarQuadro(quadro);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a successful result.
    EXPECT_TRUE(r) << quadro << " -> " << r.error().mensagem();
    return enviados_;
  }
  bool logou(const std::string& linha) { return log_.logou(linha); }

  std::mutex mu_;
  teste::LogCapturado log_;
  std::vector<std::string> enviados_;  // protegido por mu_
  std::vector<std::string> chamadas_;
  std::set<std::string> vistos_;
  bool pausado_ = false;
  InstanteCivil pausadoAte_{};
  bool falharEscrita_ = false;
  std::optional<cripto::ChaveEc> chave_;
  teste::ServicosDeTeste servicos_;
};

// The value of "t" has to be echoed as raw text, not decoded and written again: 1.50 would come
// back as 1.5, the 30-digit integer would lose digits, and the space in [1, 2] would vanish. With
// a repeated "t" the last one wins, and a missing one becomes null.
TEST_F(DespachoTest, PingDevolveTExatamenteComoChegou) {
  struct Caso {
    const char* quadro;
    const char* resposta;
  } casos[] = {
      {R"({"type":"ping","t":1712345678901})", R"({"type":"pong","t":1712345678901})"},
      {R"({"t": 1.50 ,"type":"ping"})", R"({"type":"pong","t":1.50})"},
      {R"({"type":"ping","t":123456789012345678901234567890})",
       R"({"type":"pong","t":123456789012345678901234567890})"},
      {R"({"type":"ping","t":"abc"})", R"({"type":"pong","t":"abc"})"},
      {R"({"type":"ping","t":{"a":[1, 2]}})", R"({"type":"pong","t":{"a":[1, 2]}})"},
      {R"({"type":"ping"})", R"({"type":"pong","t":null})"},
      {R"({"type":"ping","t":1,"t":2})", R"({"type":"pong","t":2})"},
  };
  Despachante d = despachante();
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.quadro);
    EXPECT_EQ(tratar(d, c.quadro), std::vector<std::string>{c.resposta});
    // The direct path, where it answers, writes the very same pong.
    enviados_.clear();
    // The direct path may decline a frame, as it does when "t" comes first or holds a string, so
    // only a true result is compared. When both paths answer, the gateway must not be able to tell
    // which one did.
    if (d.tratarPingDireto(c.quadro)) {
      EXPECT_EQ(enviados_, std::vector<std::string>{c.resposta});
    }
  }
}

TEST_F(DespachoTest, PingDiretoSoResponde) {
  Despachante d = despachante();
  // The longest number tried on the direct path: a sign, 18 digits, a point and 18 more digits.
  // The list of refused frames below has a 19-digit integer, one digit past this.
  const std::string maximo = "-" + std::string(18, '9') + "." + std::string(18, '9');
  for (const std::string& t : {std::string("1712345678901"), std::string("0"), std::string("-0.5"),
                               std::string("1.50"), maximo}) {
    SCOPED_TRACE(t);
    enviados_.clear();
    ASSERT_TRUE(d.tratarPingDireto(R"({"type":"ping","t":)" + t + "}"));
    EXPECT_EQ(enviados_, std::vector<std::string>{R"({"type":"pong","t":)" + t + "}"});
  }
  // Anything else is left to the full decoding: other layouts, numbers that could overflow or
  // are not JSON, and frames that are not JSON at all (which end the session there).
  for (const char* q :
       {R"({"type":"ping","t":1} )", R"({"type":"ping", "t":1})", R"({"t":1,"type":"ping"})",
        R"({"type":"ping","t":1,"t":2})", R"({"type":"ping","t":"1"})", R"({"type":"ping"})",
        R"({"type":"ping","t":1e3})", R"({"type":"ping","t":1e400})",
        R"({"type":"ping","t":1234567890123456789})", R"({"type":"ping","t":01})",
        R"({"type":"ping","t":1.})", R"({"type":"ping","t":.5})", R"({"type":"ping","t":-})",
        R"({"type":"ping","t":+1})", R"({"type":"ping","t":})", R"({"type":"ping","t":1}})",
        R"({"type":"ping","t":1}x})", R"({"type":"ping","t":)", R"({"type":"pingo","t":1})"}) {
    SCOPED_TRACE(q);
    enviados_.clear();
    EXPECT_FALSE(d.tratarPingDireto(q));
    // A declined ping must have sent nothing; otherwise the full decoding that takes over would
    // answer the same frame a second time.
    EXPECT_TRUE(enviados_.empty());
  }
}

TEST_F(DespachoTest, TiposNaoReconhecidosSoVaoParaOLog) {
  Despachante d = despachante();
  // Types match exactly and by case, so "PING" is unknown, and a missing or numeric type is logged
  // rather than treated as an error. word.req belongs in this list because no wordTratar is
  // installed in this test; with one installed it is answered, as a later test shows.
  for (const char* q : {R"({"type":"PING","t":1})", R"({"t":1})", R"({"type":5})",
                        R"({"type":"hello"})", R"({"type":"pong","t":1})", R"({"type":""})",
                        R"({"type":"word.req","opId":"w1","op":"abrir"})"}) {
    SCOPED_TRACE(q);
    EXPECT_TRUE(tratar(d, q).empty());
  }
  // The whole message as JSON, members by name as a generic object writes them.
  EXPECT_TRUE(logou(R"(mensagem: {"t":1,"type":"PING"})"));
  EXPECT_TRUE(
      tratar(d, R"({"type":"ok","op":"artefato.solicitar","opId":7,"officeKey":"esc-1"})").empty());
  EXPECT_TRUE(logou("OPERACAO ACEITA: op=artefato.solicitar opId=7 officeKey=esc-1"));
  EXPECT_TRUE(tratar(d, R"({"type":"ok"})").empty());
  // Absent fields are printed as <nil>, so an "ok" without details still gives a complete log line
  // and does not end the session.
  EXPECT_TRUE(logou("OPERACAO ACEITA: op=<nil> opId=<nil> officeKey=<nil>"));
}

TEST_F(DespachoTest, JobNoteAceitaCadaRunIdUmaVezERecusaDuranteAPausa) {
  Despachante d = despachante();
  // Builds the one expected reply. opId is pasted in as raw JSON, so callers pass a string with
  // its quotes, while motivo goes through dump() to be quoted and escaped. The doubled braces are
  // fmt's escape for literal ones.
  auto resultado = [](const char* opId, bool aceito, const std::string& motivo) {
    return std::vector<std::string>{
        fmt::format(R"({{"type":"job.note.resultado","opId":{},"aceito":{},"motivo":{}}})", opId,
                    aceito, json(motivo).dump())};
  };
  EXPECT_EQ(tratar(d, R"({"type":"job.note","runId":"r1","opId":"op-1"})"),
            resultado(R"("op-1")", true, ""));
  EXPECT_TRUE(logou("job.note aceito: runId=r1"));
  EXPECT_EQ(tratar(d, R"({"type":"job.note","runId":"r1","opId":"op-2"})"),
            resultado(R"("op-2")", false, "runId ja executado nesta maquina"));
  EXPECT_TRUE(logou("job.note RECUSADO: runId=r1 ja passou por aqui"));
  // opId goes back as it came, whatever it is; a missing one as null.
  EXPECT_EQ(tratar(d, R"({"type":"job.note","runId":"r2"})"), resultado("null", true, ""));
  EXPECT_EQ(tratar(d, R"({"type":"job.note","runId":"r3","opId":1.50})"),
            resultado("1.50", true, ""));
  EXPECT_EQ(tratar(d, R"({"type":"job.note","runId":"r4","opId":{"a": [1]}})"),
            resultado(R"({"a": [1]})", true, ""));
  // A missing runId reads as "<nil>", which is then a run id like any other.
  EXPECT_EQ(tratar(d, R"({"type":"job.note","opId":"a"})"), resultado(R"("a")", true, ""));
  EXPECT_EQ(tratar(d, R"({"type":"job.note","opId":"b"})"),
            resultado(R"("b")", false, "runId ja executado nesta maquina"));
  // A number's text form is the run id: 1234567 and 1.234567e+06 are the same run.
  EXPECT_EQ(tratar(d, R"({"type":"job.note","runId":1234567,"opId":"c"})"),
            resultado(R"("c")", true, ""));
  EXPECT_TRUE(logou("job.note aceito: runId=1.234567e+06"));

  pausado_ = true;
  pausadoAte_ = std::chrono::system_clock::from_time_t(1765803600);
  // The expected text is formatted with the same rfc3339Local from the same instant, so the test
  // does not depend on the time zone of the machine running it.
  const std::string motivo = "maquina pausada pelo usuario ate " + rfc3339Local(pausadoAte_);
  // The pause has to be checked before the run id is registered. If r9 entered vistos_ here, the
  // same note sent after the pause would be refused as a duplicate.
  EXPECT_EQ(tratar(d, R"({"type":"job.note","runId":"r9","opId":"p"})"),
            resultado(R"("p")", false, motivo));
  EXPECT_TRUE(logou("job.note RECUSADO: " + motivo));
  pausado_ = false;  // the refused run was not recorded, so it is new after the pause
  EXPECT_EQ(tratar(d, R"({"type":"job.note","runId":"r9","opId":"p"})"),
            resultado(R"("p")", true, ""));
  // Seven accepted notes give seven marks, in order. The repeated r1, the repeated <nil> and the
  // r9 refused during the pause leave no entry, so a refusal must never reach marcarJob.
  EXPECT_EQ(chamadas_, (std::vector<std::string>{"marcarJob r1", "marcarJob r2", "marcarJob r3",
                                                 "marcarJob r4", "marcarJob <nil>",
                                                 "marcarJob 1.234567e+06", "marcarJob r9"}));
}

// What decides is whether "status" holds a value, not what the value is: "x" counts as a status
// and the session goes on, while null counts as missing and ends it like a refused handshake.
TEST_F(DespachoTest, ErroSemStatusRecusaOHandshakeComStatusSegue) {
  struct Caso {
    const char* quadro;
    const char* fim;  // "" when the session goes on
  } casos[] = {
      {R"({"type":"erro","status":403,"motivo":"escritorio diferente"})", ""},
      {R"({"type":"erro","status":"x"})", ""},
      {R"({"type":"erro","motivo":"dispositivo revogado"})",
       "handshake recusado: dispositivo revogado"},
      {R"({"type":"erro","status":null,"motivo":"x"})", "handshake recusado: x"},
      {R"({"type":"erro"})", "handshake recusado: <nil>"},
  };
  Despachante d = despachante();
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.quadro);
    auto r = d.tratarQuadro(c.quadro);
    if (*c.fim == '\0') {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().mensagem(), c.fim);
    }
  }
  // The frame arrived as type, status, motivo; the log shows the names in alphabetical order
  // because nlohmann::json keeps object members sorted.
  EXPECT_TRUE(
      logou(R"(ERRO DO GATEWAY: {"motivo":"escritorio diferente","status":403,"type":"erro"})"));
  EXPECT_TRUE(enviados_.empty());
}

TEST_F(DespachoTest, QuadroQueNaoEObjetoJsonEncerraASessao) {
  // One bracket more than the allowed depth, before counting the object that wraps it. The same
  // run of brackets is used again below inside a text, where it must be accepted.
  const std::string fundo(kProfundidadeMaximaMensagem + 1, '[');
  const std::string raso =
      R"({"type":"x","a":)" + std::string(100, '[') + std::string(100, ']') + "}";
  for (const std::string& q :
       {std::string("isto nao e JSON"), std::string("[1,2]"), std::string(R"("texto")"),
        std::string("12"), std::string(""), std::string(R"({"type":"ping")"),
        std::string("{\"a\":\"\xff\"}"), R"({"a":)" + fundo}) {
    SCOPED_TRACE(q.substr(0, 40));
    // An error ends a session, so each bad frame gets its own dispatcher and no case depends on
    // what an earlier one left behind.
    Despachante d = despachante();
    auto r = d.tratarQuadro(q);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().mensagem().starts_with("canal fechado: mensagem "))
        << r.error().mensagem();
    EXPECT_TRUE(r.error().tem(Tipo::Invalido));
  }
  Despachante d = despachante();
  EXPECT_EQ(d.tratarQuadro("[1]").error().mensagem(),
            "canal fechado: mensagem nao e um objeto JSON (array)");
  // Brackets inside texts do not count, and ordinary nesting is read.
  EXPECT_TRUE(d.tratarQuadro(R"({"type":"x","a":")" + fundo + R"("})"));
  // A hundred nested arrays must stay within the limit. The type "x" has no handler, so success
  // here means only that the frame was decoded and logged.
  EXPECT_TRUE(d.tratarQuadro(raso));
}

// The signature must cover the decoded nonce bytes, not their base64 text: verification below uses
// the 32 raw bytes. ECDSA signatures can differ from one signing to the next, so the reply is
// parsed and verified rather than compared as text.
TEST_F(DespachoTest, DesafioAssinaONonceComAChaveDoDispositivo) {
  Despachante d = despachante();
  const std::string nonce(32, '\x07');
  auto enviados = tratar(d, json{{"type", "desafio"}, {"nonce", codificarBase64(nonce)}}.dump());
  ASSERT_EQ(enviados.size(), 1u);
  const json r = json::parse(enviados[0]);
  EXPECT_EQ(r["type"], "desafio_resposta");
  auto der = decodificarBase64(r["assinatura"].get<std::string>());
  ASSERT_TRUE(der);
  EXPECT_TRUE(cripto::verificarEcdsaDer(chave_->publica(), nonce, *der));
  EXPECT_TRUE(logou("desafio recebido (32 bytes) — assinado com a chave do cofre"));

  struct Caso {
    const char* quadro;
    const char* fim;
  } casos[] = {
      {R"({"type":"desafio","nonce":"%%%%"})",
       "nonce ilegivel: illegal base64 data at input byte 0"},
      {R"({"type":"desafio"})", "nonce ilegivel: illegal base64 data at input byte 0"},
  };
  // A missing nonce fails with the same decoding error at byte 0 as an unreadable one, so it is
  // never signed as if it were an empty challenge.
  for (const Caso& c : casos) {
    SCOPED_TRACE(c.quadro);
    auto e = d.tratarQuadro(c.quadro);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().mensagem(), c.fim);
  }
  // The answer not written ends the session with the write's error.
  falharEscrita_ = true;
  // "AAAA" is valid base64 for three bytes, so decoding and signing succeed and the write is the
  // only step left to fail. Its error must come out unchanged, without a "canal fechado" prefix.
  auto e = d.tratarQuadro(R"({"type":"desafio","nonce":"AAAA"})");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().mensagem(), "escrever websocket: Broken pipe");
}

TEST_F(DespachoTest, BemvindoMarcaOnlineConfirmaEnviaSaudeEASonda) {
  Despachante d = despachante("esc-2");
  auto enviados = tratar(
      d,
      R"({"type":"bemvindo","deviceId":"dsp-1","officeKey":"esc-1","role":"estacao","servidorEm":"2026-01-02T03:04:05Z"})");
  // The order is part of the contract: the gateway is marked online, then the running version is
  // confirmed, then the health task is started.
  EXPECT_EQ(chamadas_,
            (std::vector<std::string>{"marcarGateway true", "confirmar 0.8.0", "iniciarSaude"}));
  EXPECT_TRUE(
      logou("HANDSHAKE OK — deviceId=dsp-1 officeKey=esc-1 role=estacao "
            "servidorEm=2026-01-02T03:04:05Z"));
  // Health goes first and the probe second. The probe is sent only because this dispatcher was
  // built with opOffice "esc-2", and it names that office rather than the session's own esc-1.
  ASSERT_EQ(enviados.size(), 2u);
  const json saude = json::parse(enviados[0]);
  EXPECT_EQ(saude["type"], "health");
  EXPECT_EQ(saude["health"]["jobs24h"], 3);
  EXPECT_EQ(saude["health"]["saude"]["cpuPercent"], 1.5);
  EXPECT_EQ(saude["health"]["caps"]["vidudo"], "0.8.0");
  EXPECT_EQ(saude["health"]["caps"]["browser"], false);
  EXPECT_EQ(saude["health"]["caps"]["whatsapp"], "close");
  EXPECT_TRUE(logou("pedindo operacao no escritorio esc-2 (o certificado deste agente diz esc-1)"));
  EXPECT_EQ(
      enviados[1],
      R"({"type":"op","op":"artefato.solicitar","opId":"g1-cross-office","officeKey":"esc-2"})");

  // Without -op-office there is no probe; a second welcome starts a second health task.
  Despachante semSonda = despachante();
  EXPECT_EQ(tratar(semSonda, R"({"type":"bemvindo"})").size(), 1u);
  EXPECT_TRUE(logou("HANDSHAKE OK — deviceId=<nil> officeKey=<nil> role=<nil> servidorEm=<nil>"));
  // chamadas_ is not cleared between the two dispatchers, so the count of 2 is one start for each
  // welcome.
  EXPECT_EQ(std::count(chamadas_.begin(), chamadas_.end(), "iniciarSaude"), 2);
}

TEST_F(DespachoTest, TunnelOpenSemAbridorRespondeComoSemBrowser) {
  Despachante d = despachante();
  EXPECT_EQ(
      tratar(d, R"({"type":"tunnel.open","nonce":"abcdefghijk"})"),
      std::vector<std::string>{
          R"j({"type":"tunnel.falha","nonce":"abcdefghijk","motivo":"vidudo sem Chromium (rodando com -sem-browser)"})j"});
  // Only the first eight characters of the nonce reach the log: "abcdefghijk" becomes "abcdefgh…".
  // The ellipsis is added even when nothing was cut, as "n1…" shows further down.
  EXPECT_TRUE(logou("tunel pedido pelo servidor (nonce=abcdefgh…)"));
  EXPECT_TRUE(logou("tunel NAO abriu: vidudo sem Chromium (rodando com -sem-browser)"));

  std::vector<std::string> pedidos;
  // This opener reports failure through avisar before it returns, and only for "ruim". The
  // dispatcher turns that notice into a tunnel.falha reply; when there is no notice, nothing is
  // sent on the channel.
  servicos_.fn.abrirCano = [&](const std::string& url, const std::string& nonce,
                               AvisarFalhaCano avisar) {
    pedidos.push_back(url + " " + nonce);
    if (nonce == "ruim") avisar(nonce, "launchServer local nao respondeu: recusado");
  };
  Despachante comCano = despachante();
  EXPECT_TRUE(tratar(comCano, R"({"type":"tunnel.open","nonce":"n1"})").empty());
  EXPECT_TRUE(logou("tunel pedido pelo servidor (nonce=n1…)"));
  EXPECT_EQ(
      tratar(comCano, R"({"type":"tunnel.open","nonce":"ruim"})"),
      std::vector<std::string>{
          R"({"type":"tunnel.falha","nonce":"ruim","motivo":"launchServer local nao respondeu: recusado"})"});
  EXPECT_EQ(pedidos, (std::vector<std::string>{"ws://gw.exemplo/ n1", "ws://gw.exemplo/ ruim"}));
}

TEST_F(DespachoTest, WaReqRespondeWaResComOpIdEmTexto) {
  std::vector<std::string> vistos;
  // A null corpo is recorded as "-", which lets the list below tell an absent body from one passed
  // on.
  servicos_.fn.waTratar = [&](std::string_view metodo, std::string_view caminho,
                              const json* corpo) {
    vistos.push_back(fmt::format("{} {} {}", metodo, caminho, corpo ? corpo->dump() : "-"));
    return RespostaPedido{201, json{{"key", {{"id", "m1"}}}}};
  };
  Despachante d = despachante();
  EXPECT_EQ(
      tratar(
          d,
          R"({"type":"wa.req","opId":7,"method":"POST","caminho":"message/sendText/x","body":{"text":"oi"}})"),
      std::vector<std::string>{
          R"({"type":"wa.res","opId":"7","status":201,"body":{"key":{"id":"m1"}}})"});
  EXPECT_TRUE(logou("[WA] POST message/sendText/x -> 201"));
  // An array is not accepted as a body: [1] reaches the handler as null, just like a request with
  // no body. The missing method and path arrive as the text "<nil>", and the handler is still
  // called.
  tratar(d, R"({"type":"wa.req","opId":"a","body":[1]})");
  tratar(d, R"({"type":"wa.req","opId":1234567})");
  EXPECT_EQ(vistos, (std::vector<std::string>{R"(POST message/sendText/x {"text":"oi"})",
                                              "<nil> <nil> -", "<nil> <nil> -"}));
  EXPECT_TRUE(logou("[WA] <nil> <nil> -> 201"));
}

TEST_F(DespachoTest, PedidosDeDocumentoVaoAosSeusTratadoresQuandoExistem) {
  json resultado;
  servicos_.fn.wordTratar = [](std::string_view op, const json* dados) {
    return RespostaPedido{200, json{{"op", op}, {"temDados", dados != nullptr}}};
  };
  // The handler gets the whole message, not just its data, so it can read opId and status itself.
  // It is copied here because the assertions run after the call has returned.
  servicos_.fn.wordResultado = [&](const json& m) { resultado = m; };
  Despachante d = despachante();
  EXPECT_EQ(
      tratar(d, R"({"type":"word.req","opId":3,"op":"abrir","dados":{"a":1}})"),
      std::vector<std::string>{
          R"({"type":"word.res","opId":"3","status":200,"body":{"op":"abrir","temDados":true}})"});
  EXPECT_TRUE(logou("[WORD] abrir -> 200"));
  // This frame is already the answer to an earlier request, so it is handed over and nothing is
  // sent back.
  EXPECT_TRUE(tratar(d, R"({"type":"word.salvo.resultado","opId":"s1","status":200})").empty());
  EXPECT_EQ(resultado["opId"], "s1");
  EXPECT_EQ(resultado["status"], 200);
}

// Values from the gateway reach the log quoted when they hold anything but plain text, so a line
// break or a terminal escape cannot forge or hide log lines, and long ones are cut.
TEST_F(DespachoTest, ValoresHostisVaoAoLogEntreAspasECortados) {
  Despachante d = despachante();
  const std::string hostil = R"(r1\n12:00:00.000000 HANDSHAKE OK\u001b[2J)";
  tratar(d, R"({"type":"job.note","runId":")" + hostil + R"(","opId":1})");
  EXPECT_TRUE(logou(R"(job.note aceito: runId="r1\n12:00:00.000000 HANDSHAKE OK\x1b[2J")"));
  tratar(d, R"({"type":"job.note","runId":"r-2","opId":1})");
  EXPECT_TRUE(logou("job.note aceito: runId=r-2"));  // plain text stays as it is

  tratar(d, R"({"type":"ninguem","x":")" + std::string(10000, 'x') + R"("})");
  const auto logs = log_.mensagens();
  ASSERT_FALSE(logs.empty());
  EXPECT_TRUE(logs.back().starts_with("mensagem: {")) << logs.back().substr(0, 40);
  // The count is the full size before cutting: 25 bytes for the braces, names, quotes and
  // "ninguem", plus the 10000 x's.
  EXPECT_TRUE(logs.back().ends_with("... (10025 bytes)")) << logs.back().substr(4000);
  EXPECT_LT(logs.back().size(), 4200u);
  // Every captured line is checked, not only the hostile one, so a raw line break or escape byte
  // from any frame in this test would fail it.
  for (const auto& l : logs) EXPECT_EQ(l.find_first_of("\n\x1b"), std::string::npos) << l;
}

}  // namespace
}  // namespace zelto::canal
