// Every route with a client, through "wa.req", against the scripted client double: the answer
// tables, the edge cases that matter, the QR flow and its notices, and a client that dies.

#include <cstdio>
#include <fstream>

#include "base/base64.h"
#include "base/cripto.h"
#include "fakes/servidor_falso.h"
#include "whatsapp/duplo.h"

namespace zelto::whatsapp::teste {
namespace {

using zelto::teste::esperarAte;
using zelto::teste::RespostaRoteirizada;
using zelto::teste::ServidorFalso;

// What zbarimg reads in a PNG, or "" when it reads nothing.
std::string lerQr(const fs::path& dir, const std::string& png) {
  const fs::path arquivo = dir / "qr.png";
  // The stream is a temporary, so the picture is flushed and closed before zbarimg opens it. The
  // name is fixed, and each call overwrites the last picture.
  std::ofstream(arquivo, std::ios::binary) << png;
  // The error output is discarded, so a missing zbarimg looks the same as an unreadable picture:
  // both give "".
  std::string cmd = "zbarimg --raw -q " + arquivo.string() + " 2>/dev/null";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  std::string saida;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) saida += buf;
  ::pclose(p);
  while (!saida.empty() && saida.back() == '\n') saida.pop_back();
  // zbarimg ends its output with a newline; with that removed the result can be compared directly
  // with the code.
  return saida;
}

// iniciar has to come before webhook in a test, because webhook goes through pedir, which uses the
// wa_ that iniciar creates.
class RotasTest : public DuploTest {
 protected:
  // Points the webhook at a local receiver and keeps its key.
  void webhook(ServidorFalso& s, const std::string& chave = "k3y") {
    json w = {{"webhook", {{"url", s.url("/gancho")}}}};
    // The key travels as a header of the webhook setting. With an empty key the headers are left
    // out altogether, and notices then go unsigned.
    if (!chave.empty()) w["webhook"]["headers"] = {{"x-zelto-webhook-secret", chave}};
    // A failed ASSERT in a helper returns only from the helper, so the calling test would go on
    // without its webhook.
    ASSERT_EQ(pedir("webhook/set/esc", w).status, 200);
  }
};

// The double sends its code after 50 ms, well inside the 2 s that opcoesRapidas lets connect wait,
// so the first answer already carries it. The code stays valid for 60 s, long enough for the
// second connect to find it pending.
TEST_F(RotasTest, QrPrimeiroCodigoPendenteERespondidoDeNovoELogoutCancela) {
  iniciar(
      {{"qr",
        {{{"event", "code"}, {"code", "2@QRUM,abc"}, {"validadeMs", 60000}, {"atrasoMs", 50}}}}});
  ServidorFalso gancho;
  // The spaces around "ok" are there for the last check, which expects the log to show the answer
  // trimmed.
  gancho.responder("/gancho", {200, "  ok  "});
  webhook(gancho);

  auto r = pedir("instance/connect/esc");
  ASSERT_EQ(r.status, 200) << r.corpo;
  EXPECT_EQ(r.corpo["code"], "2@QRUM,abc");
  EXPECT_EQ(r.corpo["instance"], json({{"instanceName", "esc"}, {"state", "qrcode"}}));
  const std::string uri = r.corpo["base64"];
  ASSERT_TRUE(uri.starts_with("data:image/png;base64,"));
  // 22 is the length of "data:image/png;base64,", so only the Base64 text is decoded.
  auto png = decodificarBase64(uri.substr(22));
  ASSERT_TRUE(png);
  EXPECT_EQ(lerQr(dir_, *png), "2@QRUM,abc");
  EXPECT_EQ(wa_->estadoTexto(), "qrcode");
  EXPECT_TRUE(noLog("[WA] QR novo (validade 1m0s)"));

  // A pending code is answered again and starts no second stream.
  auto r2 = pedir("instance/connect/esc");
  EXPECT_EQ(r2.corpo["code"], "2@QRUM,abc");
  EXPECT_EQ(registro("qr").size(), 1u);
  EXPECT_EQ(registro("conectar").size(), 1u);

  // Logout of an unpaired device: the stream is cancelled, the device only disconnected.
  auto s = pedir("instance/logout/esc");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.corpo, json({{"status", "SUCCESS"}}));
  EXPECT_EQ(registro("qrCancelar").size(), 1u);
  // The scripted state has no jid, so there is no pairing to remove and no logout request reaches
  // the client.
  EXPECT_EQ(registro("logout").size(), 0u);
  EXPECT_EQ(registro("desconectar").size(), 1u);
  // The notice is sent by the stream's own task and may arrive after logout has answered. The two
  // checks that follow do not wait, so the code must be cleared and the closing logged before the
  // notice goes out.
  ASSERT_TRUE(esperarAte([&] { return gancho.pedidos().size() == 1; }));
  EXPECT_EQ(wa_->qrAtual(), "");
  EXPECT_TRUE(noLog("[WA] canal de QR fechado"));
  const auto p = gancho.pedidos()[0];
  EXPECT_EQ(p.metodo, "POST");
  EXPECT_EQ(p.cabecalho("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(p.corpo), json::parse(R"({"event":"CONNECTION_UPDATE","instance":"esc",)"
                                              R"("data":{"state":"close","wuid":""}})"));
  // The exact text is compared as well as the parsed value, because the signature covers the bytes
  // of the body: another key order or spacing would change it.
  EXPECT_EQ(p.corpo, R"({"event":"CONNECTION_UPDATE","instance":"esc",)"
                     R"("data":{"state":"close","wuid":""}})");
  // The result is logged only once the receiver's answer is back, which can be later than the
  // moment the receiver records the request.
  EXPECT_TRUE(esperarAte([&] { return noLog("[WA] webhook CONNECTION_UPDATE -> HTTP 200 ok\n"); }));
}

// connect waits 20 ms for a code that comes after 300 ms, so it answers 200 with the state alone.
// Giving up the wait must not cancel the stream: the late code is kept, and the second connect
// returns it without opening another.
TEST_F(RotasTest, QrQueChegaTardeFicaParaOProximoPedido) {
  OpcoesWhatsapp o = opcoesRapidas();
  o.esperaQr = std::chrono::milliseconds(20);
  iniciar(
      {{"qr", {{{"event", "code"}, {"code", "TARDE"}, {"validadeMs", 20000}, {"atrasoMs", 300}}}}},
      o);
  auto r = pedir("instance/connect/esc");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.corpo, json({{"instance", {{"instanceName", "esc"}, {"state", "close"}}}}));
  ASSERT_TRUE(esperarAte([&] { return wa_->qrAtual() == "TARDE"; }));
  auto r2 = pedir("instance/connect/esc");
  EXPECT_EQ(r2.corpo["code"], "TARDE");
  EXPECT_EQ(registro("qr").size(), 1u);
}

TEST_F(RotasTest, FimDoPareamentoEFechamentoDaoDoisAvisos) {
  iniciar({{"qr",
            {{{"event", "code"}, {"code", "C1"}, {"validadeMs", 20000}},
             {{"event", "success"}, {"atrasoMs", 100}}}},
           {"fecharQr", true}});
  // The receiver is set before connect because the script runs on by itself: success comes 100 ms
  // after the code, and fecharQr then closes the stream.
  ServidorFalso gancho;
  gancho.responder("/gancho", {200, ""});
  webhook(gancho, "");
  EXPECT_EQ(pedir("instance/connect/esc").corpo["code"], "C1");
  // One notice is for the finished pairing and one for the closed stream. Both come without a
  // further request, so the test can only wait for the count.
  ASSERT_TRUE(esperarAte([&] { return gancho.pedidos().size() == 2; }));
  EXPECT_TRUE(noLog("[WA] canal de QR encerrado: success"));
  EXPECT_TRUE(noLog("[WA] canal de QR fechado"));
  EXPECT_EQ(gancho.pedidos()[0].cabecalho("X-Zelto-Signature"), "");  // no key: unsigned
  EXPECT_EQ(wa_->qrAtual(), "");
}

// The prefix of each message names the step that failed. A client error gives 500, while a client
// that accepts conectar but never comes up gives 503 once the 50 ms of esperaConexao have passed.
// A number in the query chooses the pairing code instead of the QR stream.
TEST_F(RotasTest, ConnectErrosDoCliente) {
  struct Caso {
    const char* nome;
    json respostas;
    const char* caminho;
    int status;
    const char* mensagem;
  } casos[] = {
      {"canal de QR",
       {{"qr", {{"erro", "sem socket"}}}},
       "instance/connect/e",
       500,
       "canal de QR: sem socket"},
      {"conectar do QR",
       {{"conectar", {{"erro", "recusado"}}}},
       "instance/connect/e",
       500,
       "conectar: recusado"},
      {"conectar do codigo",
       {{"conectar", {{"erro", "rede"}}}},
       "instance/connect/e?number=55",
       500,
       "conectar: rede"},
      {"nao conectou a tempo", json::object(), "instance/connect/e?number=55", 503,
       "whatsapp nao conectou a tempo para emitir codigo"},
  };
  iniciar(json::object());
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    // The double reads its script again on every request, so one running client serves all the
    // rows.
    roteiro({{"respostas", c.respostas}});
    auto r = pedir(c.caminho);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.corpo, json({{"message", c.mensagem}}));
  }
  // conectarLiga makes conectar bring the connection up; without it the request would end at the
  // time limit, as in the last row, and never reach parearTelefone.
  roteiro({{"conectarLiga", true}, {"respostas", {{"parearTelefone", {{"erro", "limite"}}}}}});
  auto r = pedir("instance/connect/e?number=%2B5511");
  EXPECT_EQ(r.corpo, json({{"message", "codigo de pareamento: limite"}}));
  EXPECT_EQ(registro("parearTelefone").back()["telefone"], "%2B5511");  // as received
}

TEST_F(RotasTest, CodigoDePareamento) {
  // The code can only be asked for once the client is connected, and conectarLiga makes that
  // happen within the 50 ms that opcoesRapidas allows.
  iniciar({{"conectarLiga", true}});
  auto r = pedir("instance/connect/esc?number=5511999");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.corpo, json::parse(R"({"pairingCode":"ABCD-1234",)"
                                 R"("instance":{"instanceName":"esc","state":"qrcode"}})"));
  EXPECT_TRUE(noLog("[WA] codigo de pareamento emitido para 5511999"));
}

TEST_F(RotasTest, AparelhoPareadoSoReconectaMesmoComNumero) {
  // The jid stays while both flags are false: a device that is paired but offline. That is what
  // makes the state "connecting" and not "close".
  json e = estadoPareado();
  e["logado"] = false;
  e["conectado"] = false;
  iniciar({{"estado", e}});
  EXPECT_EQ(wa_->estadoTexto(), "connecting");
  auto r = pedir("instance/connect/esc?number=5511");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.corpo, json({{"instance", {{"instanceName", "esc"}, {"state", "connecting"}}}}));
  EXPECT_EQ(registro("conectar").size(), 1u);
  // The number is ignored for a paired device: neither a pairing code nor a QR stream is
  // requested, only the connection.
  EXPECT_EQ(registro("parearTelefone").size(), 0u);
  EXPECT_EQ(registro("qr").size(), 0u);

  // Logout of a paired device logs out, then disconnects; a failed logout stops there.
  roteiro({{"estado", e}, {"respostas", {{"logout", {{"erro", "sem rede"}}}}}});
  auto f = pedir("instance/logout/esc");
  EXPECT_EQ(f.status, 500);
  EXPECT_EQ(f.corpo, json({{"message", "sem rede"}}));
  EXPECT_EQ(registro("desconectar").size(), 0u);
  // roteiro replaces the whole script, so the state is given again along with the removed error.
  roteiro({{"estado", e}});
  EXPECT_EQ(pedir("instance/logout/esc").corpo, json({{"status", "SUCCESS"}}));
  EXPECT_EQ(registro("desconectar").size(), 1u);
}

TEST_F(RotasTest, InfoDaInstanciaComAparelhoPareado) {
  // The double is logged in and connected, which the route reports as "open"; owner and profile
  // name come from the same client state.
  iniciar({{"estado", estadoPareado()}});
  auto r = pedir("instance/create/esc");
  EXPECT_EQ(r.corpo["instance"]["connectionStatus"], "open");
  EXPECT_EQ(r.corpo["instance"]["ownerJid"], "5511900000000:7@s.whatsapp.net");
  EXPECT_EQ(r.corpo["instance"]["profileName"], "Escritorio");
}

TEST_F(RotasTest, SendTextResolveComCacheERespondeAChave) {
  iniciar({{"estado", estadoPareado()}});
  EXPECT_EQ(pedir("message/sendText/esc", {{"number", "5511"}}).corpo,
            json({{"message", "number e text sao obrigatorios"}}));
  // Only the digits of the number are kept, giving 5511987654321. The lookup asks for them with a
  // "+" in front, and the message goes to the jid the lookup returns.
  auto r = pedir("message/sendText/esc", {{"number", "+55 (11) 98765-4321"}, {"text", "ola"}});
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.corpo, json::parse(R"({"key":{"remoteJid":"5511987654321@s.whatsapp.net",)"
                                 R"("fromMe":true,"id":"3EB0ID"},"status":"PENDING",)"
                                 R"("messageTimestamp":1700000000,"instance":{"instanceName":)"
                                 R"("esc","wuid":"5511900000000:7@s.whatsapp.net"}})"));
  EXPECT_EQ(registro("noWhatsApp").at(0)["numeros"], json({"+5511987654321"}));
  EXPECT_EQ(registro("enviar").at(0)["mensagem"], json({{"tipo", "texto"}, {"texto", "ola"}}));
  // Same digits, written differently: no second lookup.
  EXPECT_EQ(pedir("message/sendText/esc", {{"number", "5511987654321"}, {"text", "x"}}).status,
            201);
  // The cache is keyed by the digits, so "+55 (11) 98765-4321" and "5511987654321" share one
  // entry.
  EXPECT_EQ(registro("noWhatsApp").size(), 1u);

  roteiro({{"estado", estadoPareado()},
           {"respostas",
            {{"noWhatsApp",
              {{"ok",
                {{"resultados",
                  {{{"consulta", "+5599"}, {"jid", "5599@s.whatsapp.net"}, {"existe", false}}}}}}}},
             {"enviar", {{"erro", "falhou o envio"}}}}}});
  EXPECT_EQ(pedir("message/sendText/esc", {{"number", "5599"}, {"text", "x"}}).corpo,
            json({{"message", "numero 5599 nao esta no whatsapp"}}));
  // This repeats the previous request on purpose: with the one lookup made earlier, two misses
  // bring the count to 3.
  EXPECT_EQ(pedir("message/sendText/esc", {{"number", "5599"}, {"text", "x"}}).status, 400);
  EXPECT_EQ(registro("noWhatsApp").size(), 3u);  // a miss is not cached
  // This number is still cached from the first send, so the scripted lookup is not consulted and
  // the request gets as far as the failing enviar.
  auto f = pedir("message/sendText/esc", {{"number", "5511987654321"}, {"text", "x"}});
  EXPECT_EQ(f.status, 500);
  EXPECT_EQ(f.corpo, json({{"message", "falhou o envio"}}));
}

TEST_F(RotasTest, SendMedia) {
  iniciar({{"estado", estadoPareado()}});
  // This goes out as bare Base64 with no declared type, so application/pdf can only come from the
  // "%PDF-" at the start of the bytes.
  const std::string pdf = "%PDF-1.4\n...";
  struct Caso {
    const char* nome;
    const char* rota;
    json corpo;
    int status;
    // In the audio row the mediatype and caption of the body have no effect: the message is always
    // voice, with a fixed MIME type. AAEC decodes to the bytes 0, 1 and 2, which match no
    // signature, so the sticker row falls back to application/octet-stream.
    json esperado;  // the message sent, or the error answer
  } casos[] = {
      {"data URI png",
       "message/sendMedia/esc",
       {{"number", "5511"},
        {"mediatype", "image"},
        {"media", "data:image/png;base64,AAEC"},
        {"caption", "c"}},
       201,
       {{"tipo", "imagem"}, {"legenda", "c"}, {"mime", "image/png"}}},
      {"sticker vira documento",
       "message/sendMedia/esc",
       {{"number", "5511"}, {"mediatype", "sticker"}, {"media", "AAEC"}},
       201,
       {{"tipo", "documento"},
        {"legenda", ""},
        {"mime", "application/octet-stream"},
        {"nomeArquivo", "documento"}}},
      {"pdf farejado",
       "message/sendMedia/esc",
       {{"number", "5511"},
        {"mediatype", "document"},
        {"media", codificarBase64(pdf)},
        {"fileName", "a.pdf"}},
       201,
       {{"tipo", "documento"},
        {"legenda", ""},
        {"mime", "application/pdf"},
        {"nomeArquivo", "a.pdf"}}},
      {"audio",
       "message/sendWhatsAppAudio/esc",
       {{"number", "5511"}, {"audio", "T2dnUw=="}, {"mediatype", "image"}, {"caption", "x"}},
       201,
       {{"tipo", "voz"}, {"mime", "audio/ogg; codecs=opus"}}},
      {"sem virgula",
       "message/sendMedia/esc",
       {{"number", "5511"}, {"media", "data:image/png;base64"}},
       400,
       {{"message", "midia ilegivel: data URI sem virgula"}}},
      {"audio ausente",
       "message/sendWhatsAppAudio/esc",
       {{"number", "5511"}},
       400,
       {{"message", "midia ilegivel: illegal base64 data at input byte 0"}}},
      {"sem numero",
       "message/sendMedia/esc",
       {{"media", "AAEC"}},
       400,
       {{"message", "number e media sao obrigatorios"}}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    // Earlier rows leave their messages in the same record, so a refused row is checked by an
    // unchanged count, not by an empty record.
    const auto enviadosAntes = registro("enviar").size();
    auto r = pedir(c.rota, c.corpo);
    ASSERT_EQ(r.status, c.status) << r.corpo;
    if (c.status != 201) {
      EXPECT_EQ(r.corpo, c.esperado);
      EXPECT_EQ(registro("enviar").size(), enviadosAntes);
      continue;
    }
    json m = registro("enviar").back()["mensagem"];
    EXPECT_EQ(m["midia"]["directPath"], "/x");
    // The upload's answer is copied into the message under midia. It is removed after one spot
    // check so that the remaining fields can be compared exactly.
    m.erase("midia");
    EXPECT_EQ(m, c.esperado);
    const json up = registro("upload").back();
    EXPECT_EQ(up["modo"], "0o600");  // the agent's file, private, removed after the answer
    // The double noted the mode while it handled the upload; by the time the route has answered,
    // the file must be gone.
    EXPECT_FALSE(fs::exists(up["arquivo"].get<std::string>()));
  }
  EXPECT_EQ(registro("upload")[0]["tipo"], "imagem");
  EXPECT_EQ(registro("upload")[0]["tamanho"], 3);

  // A number not on WhatsApp is found out after the upload.
  roteiro({{"estado", estadoPareado()},
           {"respostas", {{"noWhatsApp", {{"ok", {{"resultados", json::array()}}}}}}}});
  const auto uploads = registro("upload").size();
  auto r = pedir("message/sendMedia/esc", {{"number", "5577"}, {"media", "AAEC"}});
  EXPECT_EQ(r.corpo, json({{"message", "numero 5577 nao esta no whatsapp"}}));
  // One more upload although the send failed: the number is looked up only once the media is on
  // the server, so a miss does not save the upload.
  EXPECT_EQ(registro("upload").size(), uploads + 1);
  roteiro({{"estado", estadoPareado()}, {"respostas", {{"upload", {{"erro", "cdn fora"}}}}}});
  EXPECT_EQ(pedir("message/sendMedia/esc", {{"number", "5511"}, {"media", "AAEC"}}).corpo,
            json({{"message", "upload: cdn fora"}}));
}

TEST_F(RotasTest, SendMediaDaWeb) {
  iniciar({{"estado", estadoPareado()}});
  ServidorFalso web;
  // The bytes are a PNG signature but the header says JPEG, so the check below shows that a
  // Content-Type from the server wins over sniffing.
  web.responder("/foto", {200, "\x89PNG\r\n\x1a\nxyz", {{"Content-Type", "image/jpeg"}}});
  web.responder("/sem-tipo", {200, "GIF89a..."});
  auto r = pedir("message/sendMedia/esc",
                 {{"number", "5511"}, {"mediatype", "image"}, {"media", web.url("/foto")}});
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(registro("enviar").back()["mensagem"]["mime"], "image/jpeg");  // as the server says
  // 8 bytes of PNG signature and the 3 of "xyz" make 11.
  EXPECT_EQ(registro("upload").back()["tamanho"], 11);
  // No answer is set for this path, so the server gives 404, and the route reports it as
  // unreadable media with status 400.
  r = pedir("message/sendMedia/esc",
            {{"number", "5511"}, {"mediatype", "image"}, {"media", web.url("/ausente")}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.corpo, json({{"message", "midia ilegivel: baixar midia: HTTP 404"}}));
}

// Unlike sendText, whatsappNumbers does not reduce a number to its digits: it puts "+" before the
// text as given, so "+5511" is looked up as "++5511". A JSON number is first turned into text, in
// exponent form when it is large.
TEST_F(RotasTest, WhatsappNumbersPresencaEFoto) {
  iniciar({{"estado", estadoPareado()}});
  auto r = pedir("chat/whatsappNumbers/esc",
                 json::parse(R"({"numbers":["+5511", "5522", 5511987654321]})"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(registro("noWhatsApp").back()["numeros"],
            json({"++5511", "+5522", "+5.511987654321e+12"}));
  EXPECT_EQ(r.corpo[1],
            json({{"exists", true}, {"jid", "5522@s.whatsapp.net"}, {"number", "5522"}}));
  EXPECT_EQ(r.corpo[0]["number"], "+5511");  // one "+" removed
  r = pedir("chat/whatsappNumbers/esc", json::object());
  EXPECT_EQ(r.corpo, json::array());
  // A body without numbers is not an error: the client is still asked, with an empty list, and the
  // answer is an empty array.
  EXPECT_EQ(registro("noWhatsApp").back()["numeros"], json::array());

  struct Caso {
    json presence;
    const char* estado;
    const char* midia;
    // The caller gets back the word it sent, even where the client was told something else:
    // "recording" goes out as composing with audio, and "available" as plain composing. An absent
    // presence is echoed as "".
    json eco;
  } casos[] = {
      {"paused", "paused", "", "paused"},
      {"recording", "composing", "audio", "recording"},
      {"available", "composing", "", "available"},
      {nullptr, "composing", "", ""},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.presence.dump());
    json corpo = {{"number", "+55 11-98"}};
    if (!c.presence.is_null()) corpo["presence"] = c.presence;
    auto p = pedir("chat/sendPresence/esc", corpo);
    EXPECT_EQ(p.status, 200);
    EXPECT_EQ(p.corpo, json({{"presence", c.eco}}));
    // The id differs for each request, so it is taken from the record itself. Comparing the whole
    // object also shows that no other field was sent.
    EXPECT_EQ(registro("presenca").back(), json({{"id", registro("presenca").back()["id"]},
                                                 {"op", "presenca"},
                                                 {"jid", "551198@s.whatsapp.net"},
                                                 {"estado", c.estado},
                                                 {"midia", c.midia}}));
  }

  EXPECT_EQ(pedir("chat/fetchProfilePictureUrl/esc", {{"number", "55 (11) 9"}}).corpo,
            json({{"profilePictureUrl", nullptr}}));
  EXPECT_EQ(registro("fotoPerfil").back()["jid"], "55119@s.whatsapp.net");
  roteiro({{"estado", estadoPareado()},
           {"respostas",
            {{"fotoPerfil", {{"ok", {{"url", "https://pps.exemplo/f.jpg"}}}}},
             {"presenca", {{"erro", "presenca falhou"}}},
             {"noWhatsApp", {{"erro", "consulta falhou"}}}}}});
  EXPECT_EQ(pedir("chat/fetchProfilePictureUrl/esc", {{"number", "5511"}}).corpo,
            json({{"profilePictureUrl", "https://pps.exemplo/f.jpg"}}));
  EXPECT_EQ(pedir("chat/sendPresence/esc", {{"number", "5511"}}).corpo,
            json({{"message", "presenca falhou"}}));
  EXPECT_EQ(pedir("chat/whatsappNumbers/esc", {{"numbers", {"1"}}}).corpo,
            json({{"message", "consulta falhou"}}));
  // A failed picture lookup gives 200-style content with a null URL, the same as having no
  // picture, while the presence and number routes above pass the client's error on.
  roteiro({{"estado", estadoPareado()}, {"respostas", {{"fotoPerfil", {{"erro", "404"}}}}}});
  EXPECT_EQ(pedir("chat/fetchProfilePictureUrl/esc", {{"number", "5511"}}).corpo,
            json({{"profilePictureUrl", nullptr}}));
}

TEST_F(RotasTest, SemLoginAsRotasDeEnvioDao503) {
  iniciar(json::object());  // running, unpaired
  for (const char* c :
       {"message/sendText/e", "message/sendMedia/e", "message/sendWhatsAppAudio/e",
        "chat/whatsappNumbers/e", "chat/sendPresence/e", "chat/fetchProfilePictureUrl/e"}) {
    SCOPED_TRACE(c);
    // The body carries fields for several routes at once, so the missing login, not a missing
    // number, text or media, has to decide the answer.
    auto r = pedir(c, {{"number", "1"}, {"text", "t"}, {"media", "AAEC"}});
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.corpo, json({{"message", "whatsapp_nao_pareado"}}));
  }
  // The refusal comes before the client is involved: not one request reached it.
  EXPECT_TRUE(registro().empty());
}

TEST_F(RotasTest, ClienteQueMorreNoMeioDoPedido) {
  OpcoesClienteProcesso oc = opcoesCliente();
  // The usual 20 ms would let the client be back before the checks made while it is down; 300 ms
  // leaves room for them.
  oc.atrasoInicial = std::chrono::milliseconds(300);
  iniciar({{"estado", estadoPareado()},
           {"respostas", {{"fotoPerfil", {{"ignorar", true}}}, {"enviar", {{"morrer", true}}}}}},
          opcoesRapidas(), oc);
  // A request left waiting fails together with the one that killed the client.
  Resultado<json> pendente;
  std::thread outro([&] {
    pendente = cli_->pedir("fotoPerfil", {{"jid", "x"}}, std::chrono::seconds(5));
  });
  // The double must have received this request before the next one kills it, or there would be
  // nothing pending to fail.
  ASSERT_TRUE(esperarAte([&] { return registro("fotoPerfil").size() == 1; }));
  const auto inicio = std::chrono::steady_clock::now();
  auto r = pedir("message/sendText/esc", {{"number", "5511"}, {"text", "x"}});
  // The join comes before pendente is read, since the other thread writes it.
  outro.join();
  // The pending request had a limit of 5 s, so an end within 2 s shows that the client's death
  // released it, not its own time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(2));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.corpo, json({{"message", "cliente whatsapp encerrou"}}));
  ASSERT_FALSE(pendente);
  EXPECT_EQ(pendente.error().mensagem(), "cliente whatsapp encerrou");
  // While it is down the routes give the no-client answers; then it is started again.
  EXPECT_EQ(pedir("instance/connectionState/esc").corpo["instance"]["state"], "close");
  EXPECT_EQ(pedir("message/sendText/esc", {{"number", "5511"}, {"text", "x"}}).status, 503);
  EXPECT_TRUE(esperarAte([&] { return noLog("[WA] cliente whatsapp terminou (exit status 3)"); }));
  ASSERT_TRUE(esperarAte([&] { return cli_->disponivel(); }));
  EXPECT_EQ(cli_->iniciosParaTeste(), 2);
  // The script still holds the paired state, so the restarted client reports it and the instance
  // opens again without a connect.
  EXPECT_EQ(wa_->estadoTexto(), "open");
}

TEST_F(RotasTest, AvisoAssinadoConfereNoReceptor) {
  iniciar(json::object());
  ServidorFalso gancho;
  gancho.responder("/gancho", {202, std::string(5000, 'a')});
  webhook(gancho, "segredo");
  // A later set without headers keeps the key.
  ASSERT_EQ(pedir("webhook/set/esc", {{"webhook", {{"url", gancho.url("/gancho")}}}}).status, 200);
  wa_->avisarConexao("open");
  // avisarConexao sends the notice on the calling thread and returns after the exchange, so no
  // wait is needed here.
  ASSERT_EQ(gancho.pedidos().size(), 1u);
  const auto p = gancho.pedidos()[0];
  const std::string assinatura = p.cabecalho("X-Zelto-Signature");
  EXPECT_EQ(assinatura, "sha256=" + cripto::hex(cripto::hmacSha256("segredo", p.corpo)));
  std::string adulterado = p.corpo;
  // Flipping the lowest bit of one byte turns the v of "event" into w, which is enough to give
  // another signature.
  adulterado[3] ^= 1;
  EXPECT_NE(assinatura, "sha256=" + cripto::hex(cripto::hmacSha256("segredo", adulterado)));
  // The answer is logged with its first 2048 bytes only.
  EXPECT_TRUE(noLog("-> HTTP 202 " + std::string(2048, 'a') + "\n"));

  // An empty URL removes the destination, although the answer still says enabled; the next notice
  // is only logged and the receiver's count stays at 1.
  ASSERT_EQ(pedir("webhook/set/esc", {{"webhook", {{"url", ""}}}}).corpo,
            json::parse(R"({"webhook":{"enabled":true,"url":""}})"));
  wa_->avisarConexao("open");
  EXPECT_TRUE(
      noLog("[WA] evento sem webhook configurado (webhook/set nao chegou): CONNECTION_UPDATE"));
  EXPECT_EQ(gancho.pedidos().size(), 1u);
}

TEST_F(RotasTest, WebhookQueNaoRespondeNaoPrendeOsPedidos) {
  OpcoesWhatsapp o = opcoesRapidas();
  // The notice may hang for 1500 ms while the requests below must finish within 1000 ms, so a
  // logout that waited for the notice would fail the test.
  o.webhook.limite = std::chrono::milliseconds(1500);
  iniciar({{"qr", {{{"event", "code"}, {"code", "Q"}, {"validadeMs", 1000}}}}}, o);
  ServidorFalso gancho;
  RespostaRoteirizada pendurar;
  // The receiver takes the request and never answers, so the notice ends only at its time limit;
  // the last check waits for that failure in the log.
  pendurar.pendurar = true;
  gancho.responder("/gancho", pendurar);
  webhook(gancho);
  ASSERT_EQ(pedir("instance/connect/esc").corpo["code"], "Q");
  const auto inicio = std::chrono::steady_clock::now();
  EXPECT_EQ(pedir("instance/logout/esc").status, 200);
  // The notice hangs on the stream's task while requests go on being answered.
  ASSERT_TRUE(esperarAte([&] { return gancho.pedidos().size() == 1; }));
  EXPECT_EQ(pedir("instance/connectionState/esc").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::milliseconds(1000));
  EXPECT_TRUE(esperarAte([&] { return noLog("[WA] webhook CONNECTION_UPDATE falhou: "); }));
}

}  // namespace
}  // namespace zelto::whatsapp::teste
