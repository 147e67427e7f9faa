// Sending text and media (recipient lookup with its cache, media bytes, upload, the message of
// each media type) and the three lookups: numbers on WhatsApp, presence, profile picture.
#include <fmt/format.h>

#include "base/formato.h"
#include "whatsapp/interno.h"
#include "whatsapp/whatsapp.h"

namespace zelto::whatsapp {

using interno::membroTexto;
using interno::mensagem;
using nlohmann::json;

namespace {

// Shared refusal of the five request handlers below. Each checks for a client that is logged in
// before it reads the body, so an unpaired instance answers 503 even to a malformed request.
RespostaWa naoPareado() { return mensagem(503, "whatsapp_nao_pareado"); }

// A JID counts as usable only with something after the first "@": "55@x" passes, while "55@" and
// "55" do not. The part before the "@" is not looked at.
bool temServidor(const std::string& jid) {
  const auto arroba = jid.find('@');
  return arroba != std::string::npos && arroba + 1 < jid.size();
}

// Returns a pointer into the caller's body, so it must not outlive that body. nullptr covers a
// missing body, one that is not an object and an absent key; a member that is present but null
// still yields a valid pointer.
const json* membro(const json* corpo, const char* chave) {
  if (corpo == nullptr || !corpo->is_object()) return nullptr;
  auto it = corpo->find(chave);
  return it == corpo->end() ? nullptr : &*it;
}

}  // namespace

// Turns a number into the JID the client reports for it. The same digits serve as cache key and,
// behind a "+", as the query. Only successful lookups are stored, so a number that was not found,
// or whose query failed, is asked about again next time.
Resultado<std::string> EstadoWhatsapp::destino(ClienteWhatsapp& c, std::string_view numero) {
  const std::string d = digitos(numero);
  {
    // The lock covers the cache read alone and is released before the client is asked, so a slow
    // lookup does not hold up other sends. Two threads may then look up the same number at once,
    // and the later one simply overwrites the entry.
    std::lock_guard lk(jidMu_);
    if (auto it = jidResolvido_.find(d); it != jidResolvido_.end()) return it->second;
  }
  auto r = c.noWhatsApp({"+" + d});
  if (!r) return std::unexpected(r.error());
  for (const auto& e : *r) {
    // An entry marked as existing but carrying an incomplete JID is passed over, which keeps an
    // unusable address out of the cache.
    if (e.existe && temServidor(e.jid)) {
      std::lock_guard lk(jidMu_);
      jidResolvido_[d] = e.jid;
      return e.jid;
    }
  }
  return falha(fmt::format("numero {} nao esta no whatsapp", d), Tipo::NaoEncontrado);
}

// Builds the answer shared by text and media sends. remoteJid is the resolved address rather than
// the number the caller gave, and wuid stays empty when there is no store or no own JID.
json EstadoWhatsapp::respostaEnvio(const std::string& para, ClienteWhatsapp& c,
                                   const EnvioFeito& e) {
  std::string wuid;
  if (c.temStore()) wuid = c.jidProprio().value_or("");
  return json{{"key", {{"remoteJid", para}, {"fromMe", true}, {"id", e.id}}},
              {"status", "PENDING"},
              {"messageTimestamp", e.timestamp},
              {"instance", {{"instanceName", instancia()}, {"wuid", wuid}}}};
}

RespostaWa EstadoWhatsapp::enviarTexto(const json* corpo) {
  auto c = clienteParaPedido();
  if (!c || !c->estaLogado()) return naoPareado();
  const std::string numero = membroTexto(corpo, "number");
  const std::string texto = membroTexto(corpo, "text");
  if (numero.empty() || texto.empty()) return mensagem(400, "number e text sao obrigatorios");
  // A failed resolution answers 400, whether the number is unknown or the lookup itself failed;
  // only an error from the send becomes 500.
  auto para = destino(*c, numero);
  if (!para) return mensagem(400, para.error().mensagem());
  auto e = c->enviar(*para, json{{"tipo", "texto"}, {"texto", texto}});
  if (!e) return mensagem(500, e.error().mensagem());
  return {201, respostaEnvio(*para, *c, *e)};
}

// Works in a fixed order: obtain the bytes, upload them, resolve the recipient, send. Each step
// returns at once on failure, so a media problem is reported before a problem with the number, and
// nothing is sent unless the upload succeeded.
RespostaWa EstadoWhatsapp::enviarMidia(const std::string& rota, const json* corpo) {
  auto c = clienteParaPedido();
  if (!c || !c->estaLogado()) return naoPareado();
  const std::string numero = membroTexto(corpo, "number");
  std::string tipo = membroTexto(corpo, "mediatype");
  std::string origem = membroTexto(corpo, "media");
  if (rota == "message/sendWhatsAppAudio") {
    // Any JSON value in its text form; an absent member reads "<nil>" and fails as Base64.
    origem = zelto::textoDe(membro(corpo, "audio"));
    tipo = "audio";
  }
  const std::string legenda = membroTexto(corpo, "caption");
  const std::string nomeArquivo = membroTexto(corpo, "fileName");
  if (numero.empty() || origem.empty()) return mensagem(400, "number e media sao obrigatorios");

  auto midia = bytesDaMidia(origem, http_, opcoes_.midia);
  if (!midia) return mensagem(400, "midia ilegivel: " + midia.error().mensagem());

  // An absent or unknown mediatype is not refused: it falls through to "documento".
  const std::string kind = tipo == "image"   ? "imagem"
                           : tipo == "video" ? "video"
                           : tipo == "audio" ? "audio"
                                             : "documento";
  auto up = c->upload(kind, midia->bytes);
  if (!up) return mensagem(500, "upload: " + up.error().mensagem());
  // A type that came with the media wins; the bytes are sniffed only when none did.
  const std::string mime = !midia->mime.empty() ? midia->mime : farejarMime(midia->bytes);

  json msg;
  if (kind == "imagem" || kind == "video") {
    msg = json{{"tipo", kind}, {"legenda", legenda}, {"mime", mime}, {"midia", *up}};
  } else if (kind == "audio") {
    // Labelled as a voice note whatever the bytes are; nothing is converted.
    msg = json{{"tipo", "voz"}, {"mime", "audio/ogg; codecs=opus"}, {"midia", *up}};
  } else {
    // The document form alone carries a file name, with "documento" standing in when the caller
    // gave none.
    msg = json{{"tipo", "documento"},
               {"legenda", legenda},
               {"mime", mime},
               {"nomeArquivo", nomeArquivo.empty() ? "documento" : nomeArquivo},
               {"midia", *up}};
  }
  auto para = destino(*c, numero);
  if (!para) return mensagem(400, para.error().mensagem());
  auto e = c->enviar(*para, msg);
  if (!e) return mensagem(500, e.error().mensagem());
  return {201, respostaEnvio(*para, *c, *e)};
}

RespostaWa EstadoWhatsapp::conferirNumeros(const json* corpo) {
  auto c = clienteParaPedido();
  if (!c || !c->estaLogado()) return naoPareado();
  std::vector<std::string> numeros;
  // When "numbers" is absent or not an array, the list stays empty and the client is still asked.
  if (const json* n = membro(corpo, "numbers"); n != nullptr && n->is_array()) {
    // Appended, not prefixed: GCC 12 at -O3 sees an impossible length in a "+" + text insert.
    for (const auto& e : *n) numeros.push_back(std::string("+").append(zelto::textoDe(e)));
  }
  auto r = c->noWhatsApp(numeros);
  if (!r) return mensagem(500, r.error().mensagem());
  json lista = json::array();
  for (const auto& e : *r) {
    std::string numero = e.consulta;
    // Drops the single "+" put in front for the query, so "+5511" is reported as "5511".
    if (!numero.empty() && numero.front() == '+') numero.erase(0, 1);
    lista.push_back(json{{"exists", e.existe}, {"jid", e.jid}, {"number", numero}});
  }
  return {200, lista};
}

// Maps the requested presence to a state and a medium: "paused" gives paused with no medium,
// "recording" gives composing with "audio", and anything else, even an empty text, gives
// composing. The answer repeats the word the caller used, not the mapped state. The address comes
// from jidDeNumero, so destino and its cache play no part.
RespostaWa EstadoWhatsapp::presenca(const json* corpo) {
  auto c = clienteParaPedido();
  if (!c || !c->estaLogado()) return naoPareado();
  const std::string presenca = membroTexto(corpo, "presence");
  std::string estado = "composing", midia;
  if (presenca == "paused") {
    estado = "paused";
  } else if (presenca == "recording") {
    midia = "audio";
  }
  if (auto r = c->presenca(jidDeNumero(membroTexto(corpo, "number")), estado, midia); !r) {
    return mensagem(500, r.error().mensagem());
  }
  return {200, json{{"presence", presenca}}};
}

RespostaWa EstadoWhatsapp::fotoPerfil(const json* corpo) {
  auto c = clienteParaPedido();
  if (!c || !c->estaLogado()) return naoPareado();
  auto r = c->fotoPerfil(jidDeNumero(membroTexto(corpo, "number")));
  // A failed query and a contact without a picture look the same to the caller: 200 with a null
  // URL.
  if (!r || !*r) return {200, json{{"profilePictureUrl", nullptr}}};
  return {200, json{{"profilePictureUrl", **r}}};
}

}  // namespace zelto::whatsapp
