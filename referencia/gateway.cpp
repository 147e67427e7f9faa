/*
 * Runs a WebSocket gateway in which one network thread owns the connections, and callers on other
 * threads reach it by posting jobs and waiting on futures. An accepted socket starts as an
 * Entrada, whose HTTP request rotear turns into a device Canal, one end of a tunnel, or a plain
 * HTTP answer. A Canal passes a signed challenge before it is served, and its later replies are
 * matched to waiting callers by a text key. A browser request is parked under a random nonce until
 * the agent dials back with it, and then an Emenda copies messages both ways. The maps of channels
 * and tunnels are touched without a lock because they belong to the network thread; what callers
 * read or set directly is guarded by mu.
 */
#include "referencia/gateway.h"

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/cripto.h"
#include "base/formato.h"
#include "base/log.h"
#include "referencia/contexto.h"

namespace zelto::referencia {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using nlohmann::json;
using Ws = websocket::stream<beast::tcp_stream>;
using Pedido = http::request<http::string_body>;
using Promessa = std::promise<Resultado<json>>;

namespace {

// Counted per device: when message 501 arrives, the oldest one is dropped.
constexpr std::size_t kMaxMensagensGuardadas = 500;
// An upload carries a whole document in Base64: room for the agent's largest.
constexpr std::uint64_t kMaxMensagemCanal = 256ull << 20;
// Uploads whose text is longer than this are kept in the message log as their size and digest.
constexpr std::size_t kMaxTextoGuardado = kTextoGrande;
// 512 << 20 is 536,870,912 bytes, twice the control channel's limit, and it applies to each
// message in either direction of a tunnel.
constexpr std::uint64_t kMaxMensagemTunel = 512ull << 20;

// Every connection the gateway holds, so that stopping can close them all.
struct Fechavel {
  // Connections of three kinds are closed through this base. fechar may be reached several times
  // for one object (read error, write error, shutdown), so each override starts with a flag that
  // makes later calls do nothing.
  virtual ~Fechavel() = default;
  virtual void fechar() = 0;
};

// Must run before async_accept so that the 30 second handshake limit covers the accept. With no
// idle timeout and no pings, a silent peer is kept for as long as its socket lives. A message
// above `maximo` makes the read fail, which closes the connection.
void ajustarWs(Ws& ws, std::uint64_t maximo) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(30);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.read_message_max(maximo);
  ws.auto_fragment(false);
}

// The text of a string member; anything else reads as empty (never throws).
std::string textoSe(const json& m, const char* chave) {
  // Testing the type first matters because get<std::string>() throws on a number or null, and
  // these messages come from the network.
  auto it = m.find(chave);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A frame whose member `nome` is a large plain text is decoded around it: the text is cut out,
// the rest decoded, and the text put back whole. Anything else goes through the parser as it is.
json decodificarQuadro(const std::string& quadro, std::string_view nome) {
  // The search text ends with the opening quote, so only the compact form without spaces after the
  // colon is matched. For {"conteudoBase64":"QUJD","n":1} the cut leaves
  // {"conteudoBase64":"","n":1}, provided the text reaches kTextoGrande.
  const std::string chave = fmt::format("\"{}\":\"", nome);
  const auto p = quadro.find(chave);
  if (p != std::string::npos) {
    const std::size_t inicio = p + chave.size();
    const auto fim = quadro.find('"', inicio);
    const std::string_view texto = fim == std::string::npos
                                       ? std::string_view()
                                       : std::string_view(quadro).substr(inicio, fim - inicio);
    // The cut needs a text with no escapes, because it is put back raw: what stands between the
    // quotes must already equal the decoded value. A missing closing quote gives an empty view and
    // falls through to the full parse.
    if (texto.size() >= kTextoGrande && textoSimples(texto)) {
      // The false argument makes a syntax error yield a discarded value instead of an exception. A
      // discarded value is not an object, so the frame then goes to the full parse below and the
      // caller sees the same result as without the cut.
      json m = json::parse(quadro.substr(0, inicio) + quadro.substr(fim), nullptr, false);
      auto it = m.is_object() ? m.find(nome) : m.end();
      if (it != m.end() && *it == "") {
        *it = std::string(texto);
        return m;
      }
    }
  }
  return json::parse(quadro, nullptr, false);
}

// Errors from shutdown are dropped, since the peer may already be gone. Closing cancels the
// pending operations, whose handlers then run with an error and release the shared_ptr they hold;
// that is how a connection object is finally freed.
void fecharSocket(beast::tcp_stream& s) {
  beast::error_code ec;
  s.socket().shutdown(tcp::socket::shutdown_both, ec);
  s.close();
}

}  // namespace

struct Gateway::Impl {
  Contexto& ctx;
  // Run by the single thread `fio`, so handlers do not overlap and the state below needs no lock.
  // It is declared before the acceptor because members are destroyed in reverse order and the
  // acceptor depends on it.
  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> trabalho;
  tcp::acceptor aceitador{ioc};
  std::thread fio;
  std::atomic<std::uint64_t> contadorOp{0};

  // ---- state of the network thread only
  struct Canal;
  struct Entrada;
  std::map<std::string, std::shared_ptr<Canal>> canais;  // welcomed sessions by device
  struct TunelPendente {
    std::string deviceId;
    std::shared_ptr<Entrada> navegador;  // the browser's request, answered once the agent dials
    std::shared_ptr<net::steady_timer> limite;
  };
  std::map<std::string, TunelPendente> tuneis;  // by nonce
  // Weak, so that this list does not prolong a connection's life; the pending handlers own it.
  std::vector<std::weak_ptr<Fechavel>> conexoes;
  tcp::endpoint ponto;  // where it listens, kept for retomar()
  bool leituraPausada = false;
  std::vector<std::weak_ptr<Canal>> semLeitura;  // channels whose next read waits for the resume

  // ---- knobs and what the operator reads, any thread
  std::mutex mu;
  struct Recusa {
    int status;
    std::string corpo;
    std::string caminho;
  };
  std::deque<Recusa> recusasUpgrade;                         // protegido por mu
  std::deque<std::string> recusasHandshake;                  // protegido por mu
  std::map<std::string, std::chrono::milliseconds> atrasos;  // protegido por mu
  int statusSalvo = 200;                                     // protegido por mu
  // Created by the first message that names the device, even before its handshake has succeeded,
  // so an entry alone does not prove a welcome: `online` does. The entry outlives the connection,
  // which keeps the last health report and the message log readable afterwards.
  struct Info {
    bool online = false;
    std::string conectadoEm;
    std::string versaoAgente;  // from the last welcomed hello
    std::string ultimaSaude;
    std::string ultimaSaudeEm;
    std::deque<json> mensagens;
  };
  std::map<std::string, Info> infos;  // protegido por mu

  explicit Impl(Contexto& c) : ctx(c) {}

  std::string agoraTexto() { return rfc3339Utc(ctx.relogio->agoraCivil()); }

  void lembrar(const std::shared_ptr<Fechavel>& f) {
    // Dead entries are swept whenever a connection is added, which bounds the list by the live
    // connections plus those that ended since the last addition.
    std::erase_if(conexoes, [](auto& w) { return w.expired(); });
    conexoes.push_back(f);
  }

  void registrarMensagem(const std::string& deviceId, const json& m) {
    {
      std::lock_guard lk(mu);
      auto& info = infos[deviceId];
      info.mensagens.push_back(m);
      while (info.mensagens.size() > kMaxMensagensGuardadas) info.mensagens.pop_front();
    }
    // Called after mu is released, so the callback may use methods that take it, such as
    // mensagens. It runs on the network thread, so it must not call pedir or anything built on
    // naRede: those wait for a job that this same thread would have to run.
    if (ctx.opcoes.aoReceber) ctx.opcoes.aoReceber(deviceId, m);
  }

  // ------------------------------------------------------------------ control channel
  struct Canal : Fechavel, std::enable_shared_from_this<Canal> {
    // Moves forward only: Hello waits for the device's claim, Resposta for the signed challenge,
    // Bemvindo serves messages, and Fim refuses further sends and reads. Any state can go straight
    // to Fim.
    enum class Estado { Hello, Resposta, Bemvindo, Fim };
    Impl& g;
    Ws ws;
    beast::flat_buffer buf;
    // Text or bytes with a flag for binary, sent in order. The front element is the one being
    // written and stays here until its write ends, because the write refers to its memory.
    std::deque<std::pair<std::string, bool>> fila;
    bool escrevendo = false;
    bool fecharAposEscrever = false;
    bool fechado = false;
    Estado estado = Estado::Hello;
    net::steady_timer limite;
    std::string nonce;  // decoded bytes of the challenge
    std::optional<cripto::Certificado> cert;
    std::string deviceId, officeKey, role, versaoAgente;
    // Callers waiting for an answer, by key. A promise accepts one value and a second would throw,
    // so each path that sets one also removes or replaces its entry.
    std::map<std::string, std::shared_ptr<Promessa>> esperas;

    Canal(Impl& gw, beast::tcp_stream s) : g(gw), ws(std::move(s)), limite(gw.ioc) {}

    void iniciar(Pedido pedido) {
      ajustarWs(ws, kMaxMensagemCanal);
      // The websocket layer keeps its own timeouts; the 30 second deadline that Entrada::ler put
      // on the TCP stream must not carry over and cut a long-lived channel.
      beast::get_lowest_layer(ws).expires_never();
      ws.async_accept(pedido, [self = shared_from_this()](beast::error_code ec) {
        if (ec) return self->fechar();
        self->limite.expires_after(self->g.ctx.opcoes.limiteHandshake);
        // The weak pointer keeps the timer from holding a closed channel alive. The state is
        // checked as well because a timer that has already expired can have its handler queued
        // when the welcome cancels it.
        self->limite.async_wait([w = std::weak_ptr<Canal>(self)](beast::error_code e) {
          auto s = w.lock();
          if (!e && s && s->estado != Estado::Bemvindo) {
            logf("gateway: handshake nao terminou a tempo ({})", s->deviceId);
            s->fechar();
          }
        });
        self->ler();
      });
    }

    void ler() {
      // A pause takes hold between messages: a read already under way still completes and is
      // handled, and the next one is parked. Channels still in the handshake keep reading. A
      // parked channel has no read pending, so the loop stays stopped until pausarLeitura(false)
      // restarts it.
      if (g.leituraPausada && estado == Estado::Bemvindo) {
        g.semLeitura.push_back(weak_from_this());
        return;
      }
      ws.async_read(buf, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->fechar();
        std::string texto = beast::buffers_to_string(self->buf.data());
        self->buf.consume(self->buf.size());
        // A large message's room is not kept for the next ones.
        if (self->buf.capacity() > kMaxTextoGuardado) self->buf = beast::flat_buffer();
        self->receber(texto);
        if (self->estado != Estado::Fim) self->ler();
      });
    }

    void enviar(const json& m) { enviarTexto(textoSe(m, "type"), m.dump()); }

    // A delay set for this message type is used once and erased here. While the timer runs, later
    // messages go straight out, so a delayed message can be overtaken.
    void enviarTexto(const std::string& tipo, std::string texto) {
      std::chrono::milliseconds atraso{0};
      {
        std::lock_guard lk(g.mu);
        if (auto it = g.atrasos.find(tipo); it != g.atrasos.end()) {
          atraso = it->second;
          g.atrasos.erase(it);
        }
      }
      if (atraso.count() > 0) {
        auto t = std::make_shared<net::steady_timer>(g.ioc, atraso);
        // The handler captures its own timer; without that the last reference would go at the end
        // of this block, cancelling the wait and sending at once.
        t->async_wait(
            [self = shared_from_this(), t, texto = std::move(texto)](beast::error_code) mutable {
              self->enviarBruto(std::move(texto), false);
            });
        return;
      }
      enviarBruto(std::move(texto), false);
    }

    void enviarBruto(std::string bytes, bool binario) {
      // Drops what arrives after a close or a refusal, including a delayed message whose timer
      // fires late.
      if (estado == Estado::Fim) return;
      fila.emplace_back(std::move(bytes), binario);
      if (!escrevendo) escreverProximo();
    }

    // Keeps one write in flight, as a Beast stream does not allow two at a time. Each completion
    // pops the front and calls this again until the queue is empty, when a pending refusal closes
    // the connection.
    void escreverProximo() {
      if (fila.empty()) {
        escrevendo = false;
        if (fecharAposEscrever) fechar();
        return;
      }
      escrevendo = true;
      ws.binary(fila.front().second);
      ws.async_write(net::buffer(fila.front().first),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->fechar();
                       self->fila.pop_front();
                       self->escreverProximo();
                     });
    }

    // A refusal: "erro" without "status", then the connection is dropped.
    void recusar(const std::string& motivo) {
      logf("gateway: handshake RECUSADO ({}): {}", deviceId.empty() ? "?" : deviceId, motivo);
      // Queued directly and not through enviar, for two reasons: enviarTexto would lock mu, which
      // resposta already holds when it applies a requested refusal, and enviarBruto would discard
      // it once the state is Fim. Anything queued earlier still goes out first.
      fila.emplace_back(json{{"type", "erro"}, {"motivo", motivo}}.dump(), false);
      fecharAposEscrever = true;
      estado = Estado::Fim;
      limite.cancel();
      if (!escrevendo) escreverProximo();
    }

    // Wakes the waiting callers with a temporary failure, so a lost session does not leave them
    // waiting for the full answer limit. No WebSocket close frame is sent; the peer just sees the
    // connection end.
    void fechar() override {
      if (fechado) return;
      fechado = true;
      estado = Estado::Fim;
      fecharAposEscrever = false;
      limite.cancel();
      fecharSocket(beast::get_lowest_layer(ws));
      for (auto& [chave, p] : esperas) {
        p->set_value(falha("a sessao do dispositivo terminou", Tipo::Temporario));
      }
      esperas.clear();
      if (!deviceId.empty()) {
        auto it = g.canais.find(deviceId);
        // A device may have reconnected, or a connection may have claimed this deviceId without
        // passing the handshake. Comparing the pointer ensures that such an object's end does not
        // remove or mark offline the session now registered.
        if (it != g.canais.end() && it->second.get() == this) {
          g.canais.erase(it);
          std::lock_guard lk(g.mu);
          g.infos[deviceId].online = false;
          logf("gateway: {} desconectado", deviceId);
        }
      }
    }

    // A reply whose key nobody waits for, because it came late or twice, is ignored here; receber
    // has already put it in the message log.
    void resolver(const std::string& chave, const json& m) {
      auto it = esperas.find(chave);
      if (it == esperas.end()) return;
      it->second->set_value(m);
      esperas.erase(it);
    }

    void receber(const std::string& texto) {
      json m = decodificarQuadro(texto, "conteudoBase64");
      // A welcomed device survives a bad frame, which is skipped; before the welcome the same
      // frame ends the connection.
      if (m.is_discarded() || !m.is_object()) {
        logf("gateway: quadro que nao e objeto JSON de {} ignorado", deviceId);
        if (estado != Estado::Bemvindo) fechar();
        return;
      }
      const std::string tipo = textoSe(m, "type");
      // An upload is logged once its content is decoded (servir).
      if (!deviceId.empty() && !(estado == Estado::Bemvindo && tipo == "word.salvo")) {
        g.registrarMensagem(deviceId, m);
      }
      switch (estado) {
        case Estado::Hello:
          return hello(m, tipo);
        case Estado::Resposta:
          if (tipo == "desafio_resposta") return resposta(m);
          return;  // nothing else is served before the welcome
        case Estado::Bemvindo:
          return servir(m, tipo);
        case Estado::Fim:
          return;
      }
    }

    void hello(const json& m, const std::string& tipo) {
      if (tipo != "hello") return recusar("esperava hello");
      deviceId = textoSe(m, "deviceId");
      versaoAgente = textoSe(m, "agentVersion");
      // Logged here because receber ran its own logging step while deviceId was still empty. For
      // the same reason the hello is not recorded twice.
      if (!deviceId.empty()) g.registrarMensagem(deviceId, m);
      auto c = cripto::Certificado::lerPem(textoSe(m, "certPem"));
      if (!c) return recusar("certificado ilegivel");
      cert = std::move(*c);
      // The 32 random bytes are kept raw in `nonce` and sent as Base64; the signature is checked
      // over the raw bytes, so a device has to decode before signing.
      auto bytes = cripto::bytesAleatorios(32);
      if (!bytes) return recusar("falha interna");
      nonce = *bytes;
      estado = Estado::Resposta;
      enviar(json{{"type", "desafio"}, {"nonce", codificarBase64(nonce)}});
    }

    // Each check leans on those before it: the signature shows that the peer holds the
    // certificate's key, the CA check that this server issued the certificate, and the CN check
    // that it belongs to the claimed deviceId. Only then is the stored record consulted for
    // existence, revocation and the same key.
    void resposta(const json& m) {
      {
        std::lock_guard lk(g.mu);
        if (!g.recusasHandshake.empty()) {
          std::string motivo = std::move(g.recusasHandshake.front());
          g.recusasHandshake.pop_front();
          return recusar(motivo);
        }
      }
      auto sig = decodificarBase64(textoSe(m, "assinatura"));
      if (!sig || !cripto::verificarEcdsaDer(cert->chavePublica(), nonce, *sig)) {
        return recusar("assinatura do desafio invalida");
      }
      if (!cert->emitidoPor(g.ctx.identidade->ca())) {
        return recusar("certificado nao foi emitido pela CA deste servidor");
      }
      if (cert->sujeitoCn() != deviceId) return recusar("certificado de outro dispositivo");
      auto d = g.ctx.banco->dispositivo(deviceId);
      if (!d) return recusar("dispositivo desconhecido");
      if (d->revogado()) return recusar("dispositivo revogado");
      auto registrada = cripto::ChavePublica::lerPem(d->chavePem);
      if (!registrada || !cert->mesmaChave(*registrada)) {
        return recusar("certificado com chave diferente da registrada");
      }
      officeKey = d->officeKey;
      role = d->role;
      estado = Estado::Bemvindo;
      limite.cancel();
      auto self = shared_from_this();
      // A reconnecting device replaces its earlier session. The old entry leaves the map before
      // fechar runs, so the old channel does not find itself there and does not log a
      // disconnection; the local copy keeps it alive during the call.
      if (auto velho = g.canais.find(deviceId); velho != g.canais.end()) {
        auto anterior = velho->second;
        g.canais.erase(velho);
        anterior->fechar();
      }
      g.canais[deviceId] = self;
      {
        std::lock_guard lk(g.mu);
        auto& info = g.infos[deviceId];
        info.online = true;
        info.conectadoEm = g.agoraTexto();
        info.versaoAgente = versaoAgente;
      }
      logf("gateway: BEMVINDO {} escritorio={} role={}", deviceId, officeKey, role);
      enviar(json{{"type", "bemvindo"},
                  {"deviceId", deviceId},
                  {"officeKey", officeKey},
                  {"role", role},
                  {"servidorEm", g.agoraTexto()}});
    }

    void servir(const json& m, const std::string& tipo) {
      // The keys built below must equal the `chave` given to pedir. A job.note.resultado with opId
      // "ref-7" resolves "job:ref-7"; the prefix keeps replies of different kinds apart when they
      // share an id.
      auto texto = [&](const char* k) { return textoDoMembro(m, k); };
      if (tipo == "health") {
        std::lock_guard lk(g.mu);
        auto& info = g.infos[deviceId];
        info.ultimaSaude = m.contains("health") ? m["health"].dump() : "null";
        info.ultimaSaudeEm = g.agoraTexto();
      } else if (tipo == "job.note.resultado") {
        resolver("job:" + texto("opId"), m);
      } else if (tipo == "wa.res") {
        resolver("wa:" + texto("opId"), m);
      } else if (tipo == "word.res") {
        resolver("word:" + texto("opId"), m);
      } else if (tipo == "pong") {
        // The key uses the JSON form of `t`, so the number 5 gives pong:5 while the string "5"
        // gives pong:"5" with its quotes. A caller must build its key in the same form.
        resolver("pong:" + (m.contains("t") ? m["t"].dump() : std::string("null")), m);
      } else if (tipo == "tunnel.falha") {
        g.falhaDeTunel(texto("nonce"), texto("motivo"));
      } else if (tipo == "word.salvo") {
        int status;
        {
          std::lock_guard lk(g.mu);
          status = g.statusSalvo;
        }
        const auto c = m.find("conteudoBase64");
        // get_ptr yields null when the member is not a string and avoids copying what may be a
        // very large text.
        const std::string* base64 = c != m.end() ? c->get_ptr<const std::string*>() : nullptr;
        auto conteudo = decodificarBase64(base64 != nullptr ? *base64 : std::string());
        json body = conteudo
                        ? json{{"sha256", cripto::shaHex(*conteudo)}, {"bytes", conteudo->size()}}
                        : json{{"erro", "conteudo nao e base64"}};
        if (conteudo && base64 != nullptr && base64->size() > kMaxTextoGuardado) {
          // The log keeps what arrived of a large upload as its size and digest, not its text.
          json resumo = json::object();
          // Copies every member except the content, so the large text is not duplicated even for a
          // moment. The member stays present but empty, and the size and digest beside it are
          // those of the decoded bytes.
          for (auto it = m.begin(); it != m.end(); ++it) {
            if (it.key() != "conteudoBase64") resumo[it.key()] = it.value();
          }
          resumo["conteudoBase64"] = "";
          resumo["conteudoBytes"] = conteudo->size();
          resumo["conteudoSha256"] = body["sha256"];
          g.registrarMensagem(deviceId, resumo);
        } else {
          g.registrarMensagem(deviceId, m);
        }
        // The configured status applies only when the content decoded; otherwise the answer is 400
        // with an "erro" body. The opId is echoed in whatever JSON type it came, or as null.
        enviar(json{{"type", "word.salvo.resultado"},
                    {"opId", m.contains("opId") ? m["opId"] : json(nullptr)},
                    {"status", conteudo ? status : 400},
                    {"body", body}});
      } else if (tipo == "op") {
        std::string pedido = texto("officeKey");
        json opId = m.contains("opId") ? m["opId"] : json(nullptr);
        // The office is taken from the certificate that passed the handshake, not from the
        // message. A mismatch is answered with an "erro" that carries status 403, and the
        // connection goes on.
        if (pedido != cert->sujeitoO()) {
          enviar(json{{"type", "erro"},
                      {"status", 403},
                      {"motivo", "escritorio diferente do certificado"},
                      {"op", m.value("op", json(nullptr))},
                      {"opId", opId}});
        } else {
          enviar(json{{"type", "ok"},
                      {"op", m.value("op", json(nullptr))},
                      {"opId", opId},
                      {"officeKey", pedido}});
        }
      }
      // "pausa" and anything else: kept in the message log only.
    }
  };

  // ------------------------------------------------------------------ browser tunnels
  struct Emenda : Fechavel, std::enable_shared_from_this<Emenda> {
    Impl& g;
    Ws navegador, agente;
    beast::flat_buffer bufNav, bufAge;
    std::string nonce;
    bool fechada = false;

    Emenda(Impl& gw, beast::tcp_stream nav, beast::tcp_stream age, std::string n)
        : g(gw), navegador(std::move(nav)), agente(std::move(age)), nonce(std::move(n)) {}

    void iniciar() {
      // One independent loop for each direction. Each stream then has at most one read (from its
      // own loop) and one write (from the other), which Beast allows to run together.
      bombear(navegador, agente, bufNav);
      bombear(agente, navegador, bufAge);
    }

    // The next read starts after the previous message has been written in full, so a slow receiver
    // holds back the sender and at most one message per direction is buffered. The references
    // point to members of the Emenda, which the captured self keeps alive.
    void bombear(Ws& de, Ws& para, beast::flat_buffer& buf) {
      de.async_read(buf, [self = shared_from_this(), &de, &para, &buf](beast::error_code ec,
                                                                       std::size_t) {
        if (ec) return self->fechar();
        // Carries the text or binary kind over to the other side; it must be set before the write
        // begins.
        para.binary(de.got_binary());
        para.async_write(buf.data(), [self, &de, &para, &buf](beast::error_code e, std::size_t) {
          if (e) return self->fechar();
          buf.consume(buf.size());
          self->bombear(de, para, buf);
        });
      });
    }

    // An end or error on either side closes both, so neither peer is left with half a tunnel.
    void fechar() override {
      if (fechada) return;
      fechada = true;
      logf("gateway: tunel {} fechado", nonce.substr(0, 8));
      fecharSocket(beast::get_lowest_layer(navegador));
      fecharSocket(beast::get_lowest_layer(agente));
    }
  };

  // ------------------------------------------------------------------ HTTP entry
  struct Entrada : Fechavel, std::enable_shared_from_this<Entrada> {
    Impl& g;
    beast::tcp_stream s;
    beast::flat_buffer buf;
    Pedido pedido;
    // Set to false when the socket closes or is moved into a Canal or an Emenda. After a move it
    // keeps fechar away from the emptied stream, which this object may outlive through its
    // captured references.
    bool aberta = true;

    Entrada(Impl& gw, tcp::socket sock) : g(gw), s(std::move(sock)) {}

    void ler() {
      s.expires_after(std::chrono::seconds(30));
      http::async_read(s, buf, pedido,
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec) return self->fechar();
                         self->g.rotear(self);
                       });
    }

    // A JSON string goes out as its bare text and any other value as serialized JSON; this lets a
    // requested refusal send a body that is not JSON. The handler holds `res` because async_write
    // refers to it until the write ends, and then the connection closes.
    void responder(int status, const json& corpo) {
      auto res = std::make_shared<http::response<http::string_body>>(
          static_cast<http::status>(status), pedido.version());
      res->set(http::field::content_type, "application/json");
      res->keep_alive(false);
      res->body() = corpo.is_string() ? corpo.get<std::string>() : corpo.dump();
      res->prepare_payload();
      s.expires_after(std::chrono::seconds(10));
      http::async_write(s, *res, [self = shared_from_this(), res](beast::error_code, std::size_t) {
        self->fechar();
      });
    }

    void fechar() override {
      if (!aberta) return;
      aberta = false;
      fecharSocket(s);
    }
  };

  void aceitar() {
    aceitador.async_accept([this](beast::error_code ec, tcp::socket sock) {
      if (ec) {
        // A closed acceptor ends the loop, and escutar starts a new one on resuming. Any other
        // accept error costs one connection attempt and the loop goes on.
        if (ec == net::error::operation_aborted || !aceitador.is_open()) return;
      } else {
        auto e = std::make_shared<Entrada>(*this, std::move(sock));
        lembrar(e);
        e->ler();
      }
      aceitar();
    });
  }

  void rotear(const std::shared_ptr<Entrada>& e) {
    std::string alvo(e->pedido.target());
    std::string caminho = alvo.substr(0, alvo.find('?'));
    {
      std::lock_guard lk(mu);
      for (auto it = recusasUpgrade.begin(); it != recusasUpgrade.end(); ++it) {
        // Matches by prefix, and the first matching entry is used up by one request: "/vidudo"
        // catches both "/vidudo/ws" and "/vidudo/tunnel", and an empty path catches any request.
        // This comes before the upgrade test, so plain HTTP requests can consume an entry too.
        if (caminho.rfind(it->caminho, 0) == 0) {
          Recusa r = std::move(*it);
          recusasUpgrade.erase(it);
          logf("gateway: upgrade de {} recusado com HTTP {} (falha pedida)", caminho, r.status);
          return e->responder(r.status, json(r.corpo));
        }
      }
    }
    if (!websocket::is_upgrade(e->pedido)) {
      return e->responder(404, json{{"erro", "somente WebSocket aqui"}});
    }
    if (caminho == "/vidudo/ws") {
      auto c = std::make_shared<Canal>(*this, std::move(e->s));
      // The stream now belongs to the Canal, so this Entrada must no longer close it. Its parsed
      // request is still intact and is handed over next.
      e->aberta = false;
      lembrar(c);
      return c->iniciar(std::move(e->pedido));
    }
    if (caminho == "/vidudo/tunnel") {
      // Searches the whole target because `caminho` has lost its query. From
      // "/vidudo/tunnel?nonce=ab12&x=1" the first cut leaves "ab12&x=1" and the second "ab12";
      // without a nonce the empty text is looked up and answered with 404.
      auto pos = alvo.find("nonce=");
      std::string nonce = pos == std::string::npos ? "" : alvo.substr(pos + 6);
      nonce = nonce.substr(0, nonce.find('&'));
      return tunelDoAgente(e, nonce);
    }
    if (caminho.rfind("/browser/", 0) == 0) {
      beast::error_code ec;
      // A failure to read the peer's address is treated like a remote address and gets 403.
      auto remoto = e->s.socket().remote_endpoint(ec);
      if (ec || !remoto.address().is_loopback()) {
        return e->responder(403, json{{"erro", "somente do loopback"}});
      }
      // "/browser/" is 9 characters long, so "/browser/abc" gives the device "abc".
      return tunelDoNavegador(e, caminho.substr(9));
    }
    e->responder(404, json{{"erro", "rota desconhecida"}});
  }

  void tunelDoNavegador(const std::shared_ptr<Entrada>& e, const std::string& deviceId) {
    auto c = canais.find(deviceId);
    if (c == canais.end()) return e->responder(404, json{{"erro", "dispositivo offline"}});
    auto bytes = cripto::bytesAleatorios(16);
    if (!bytes) return e->responder(500, json{{"erro", "falha interna"}});
    std::string nonce = cripto::hex(*bytes);
    auto t = std::make_shared<net::steady_timer>(ioc, ctx.opcoes.limiteTunel);
    // Registered before tunnel.open is sent, so the nonce is known by the time the agent uses it.
    // The entry holds the browser's Entrada, which has no operation pending and would otherwise be
    // freed.
    tuneis[nonce] = TunelPendente{deviceId, e, t};
    t->async_wait([this, nonce](beast::error_code ec) {
      if (!ec) falhaDeTunel(nonce, "o agente nao abriu o tunel a tempo", 504);
    });
    logf("gateway: pedindo tunel {} a {}", nonce.substr(0, 8), deviceId);
    c->second->enviar(json{{"type", "tunnel.open"}, {"nonce", nonce}});
  }

  // Three events race for a pending tunnel: the agent's dial, its tunnel.falha, and the deadline.
  // Whichever comes first erases the entry, and the others find nothing, so the browser gets one
  // answer. An agent's failure gives 502 and the deadline 504.
  void falhaDeTunel(const std::string& nonce, const std::string& motivo, int status = 502) {
    auto it = tuneis.find(nonce);
    if (it == tuneis.end()) return;
    auto nav = it->second.navegador;
    it->second.limite->cancel();
    tuneis.erase(it);
    logf("gateway: tunel {} nao abriu: {}", nonce.substr(0, 8), motivo);
    nav->responder(status, json{{"erro", "tunel nao abriu"}, {"motivo", motivo}, {"nonce", nonce}});
  }

  void tunelDoAgente(const std::shared_ptr<Entrada>& e, const std::string& nonce) {
    auto it = tuneis.find(nonce);
    if (it == tuneis.end()) return e->responder(404, json{{"erro", "nonce desconhecido"}});
    auto nav = it->second.navegador;
    it->second.limite->cancel();
    // Erasing makes the nonce good for a single dial; a second one with the same value gets 404.
    tuneis.erase(it);
    e->aberta = false;
    nav->aberta = false;
    auto emenda = std::make_shared<Emenda>(*this, std::move(nav->s), std::move(e->s), nonce);
    lembrar(emenda);
    ajustarWs(emenda->agente, kMaxMensagemTunel);
    ajustarWs(emenda->navegador, kMaxMensagemTunel);
    beast::get_lowest_layer(emenda->agente).expires_never();
    beast::get_lowest_layer(emenda->navegador).expires_never();
    // The agent is accepted first: it is the side with a handshake deadline of its own.
    emenda->agente.async_accept(e->pedido, [emenda, e, nav](beast::error_code ec) {
      if (ec) return emenda->fechar();
      emenda->navegador.async_accept(nav->pedido, [emenda, nav](beast::error_code ec2) {
        if (ec2) return emenda->fechar();
        logf("gateway: tunel {} aberto", emenda->nonce.substr(0, 8));
        emenda->iniciar();
      });
    });
  }

  // Runs on the network thread. Walking `conexoes` instead of `canais` matters, since
  // Canal::fechar erases from `canais`. `ponto` and the work guard are left alone, so the gateway
  // can listen again.
  void fecharTudo() {
    beast::error_code ec;
    aceitador.close(ec);
    for (auto& [n, t] : tuneis) t.limite->cancel();
    tuneis.clear();
    for (auto& w : conexoes) {
      if (auto f = w.lock()) f->fechar();
    }
    conexoes.clear();
    canais.clear();
    semLeitura.clear();
  }

  Resultado<> escutar() {
    beast::error_code ec;
    aceitador.open(ponto.protocol(), ec);
    if (!ec) aceitador.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) aceitador.bind(ponto, ec);
    if (!ec) aceitador.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      // A separate error code keeps the close from overwriting the one reported below.
      beast::error_code ignorado;
      aceitador.close(ignorado);
      return falha(fmt::format("gateway: escutar em {}:{}: {}", ponto.address().to_string(),
                               ponto.port(), ec.message()));
    }
    // With port 0 the system picks a port; storing the real one lets retomar come back on the same
    // port and lets iniciar return it.
    ponto = aceitador.local_endpoint();
    aceitar();
    return {};
  }

  std::shared_ptr<Canal> canal(const std::string& deviceId) {
    auto it = canais.find(deviceId);
    return it == canais.end() ? nullptr : it->second;
  }

  // Runs f on the network thread and waits for its result.
  template <class T, class F>
  Resultado<T> naRede(F f) {
    // Shared with the posted job, which may run after the caller has given up and must still have
    // a promise to fill. Must not be called from the network thread, which would wait for itself
    // until the 10 seconds run out.
    auto p = std::make_shared<std::promise<Resultado<T>>>();
    auto fut = p->get_future();
    net::post(ioc, [p, f = std::move(f)]() mutable { p->set_value(f()); });
    if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      return falha("gateway nao respondeu", Tipo::Temporario);
    }
    try {
      // get throws future_error when the job was destroyed without running, as happens when the
      // io_context goes away first.
      return fut.get();
    } catch (const std::future_error&) {
      return falha("gateway parado", Tipo::Cancelado);
    }
  }
};

// Accepts text that reads the same inside JSON quotes as outside: printable ASCII without quote or
// backslash. One accented letter is enough to refuse it, and an empty text is accepted.
bool textoSimples(std::string_view texto) {
  for (const char c : texto) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

Gateway::Gateway(Contexto& ctx) : impl_(std::make_unique<Impl>(ctx)) {}
Gateway::~Gateway() { parar(); }

Resultado<std::uint16_t> Gateway::iniciar(const std::string& host, std::uint16_t porta) {
  beast::error_code ec;
  auto endereco = net::ip::make_address(host, ec);
  if (ec) return falha(fmt::format("gateway: endereco {}: {}", host, ec.message()));
  impl_->ponto = tcp::endpoint(endereco, porta);
  // Listening starts before the thread exists, so bind errors reach the caller directly and the
  // shared state is not yet contended.
  if (auto r = impl_->escutar(); !r) return std::unexpected(r.error());
  std::uint16_t real = impl_->ponto.port();
  // Keeps run() from returning when no connection or acceptor is left, as after suspender;
  // otherwise the thread would end and retomar would have nobody to run its job.
  impl_->trabalho.emplace(impl_->ioc.get_executor());
  impl_->fio = std::thread([this] {
    // An exception from a handler leaves run(), and Asio allows calling it again without a
    // restart, so the loop resumes with the remaining handlers. A normal return means there is no
    // work left or a stop was asked for.
    for (;;) {
      try {
        impl_->ioc.run();
        return;
      } catch (const std::exception& e) {
        logf("gateway: excecao no laco de rede: {}", e.what());
      }
    }
  });
  return real;
}

void Gateway::parar() {
  // Makes a second call, or one on a gateway that was not started, do nothing; the destructor
  // relies on this. The join below requires a caller other than the network thread.
  if (!impl_->fio.joinable()) return;
  net::post(impl_->ioc, [this] { impl_->fecharTudo(); });
  impl_->trabalho.reset();
  // Every connection is closed, so run() returns once their handlers have seen it; stop() is
  // the backstop for anything still pending.
  auto fim = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // stopped() turns true once run() has no work left, which needs both the guard released and the
  // closed connections' handlers finished.
  while (!impl_->ioc.stopped() && std::chrono::steady_clock::now() < fim) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  impl_->ioc.stop();
  impl_->fio.join();
}

void Gateway::completar(std::vector<Dispositivo>& ds) {
  std::lock_guard lk(impl_->mu);
  for (auto& d : ds) {
    auto it = impl_->infos.find(d.deviceId);
    // A device without an entry keeps the values the caller put in it.
    if (it == impl_->infos.end()) continue;
    d.online = it->second.online;
    d.conectadoEm = it->second.conectadoEm;
    // The running agent's own word beats the version it had when it paired or renewed.
    if (!it->second.versaoAgente.empty()) d.agentVersion = it->second.versaoAgente;
    d.ultimaSaude = it->second.ultimaSaude;
    d.ultimaSaudeEm = it->second.ultimaSaudeEm;
  }
}

Resultado<json> Gateway::pedir(const std::string& deviceId, const json& mensagem,
                               const std::string& chave) {
  // The type travels beside the serialized text because a requested delay is looked up by type and
  // the text is not parsed again.
  return pedirTexto(deviceId, textoSe(mensagem, "type"), mensagem.dump(), chave);
}

Resultado<json> Gateway::pedirTexto(const std::string& deviceId, std::string tipo,
                                    std::string texto, const std::string& chave) {
  auto p = std::make_shared<Promessa>();
  auto fut = p->get_future();
  net::post(impl_->ioc,
            [this, p, deviceId, tipo = std::move(tipo), texto = std::move(texto), chave]() mutable {
              auto c = impl_->canal(deviceId);
              if (!c) return p->set_value(falha("dispositivo offline", Tipo::NaoEncontrado));
              // A key has one waiter at a time: the earlier caller fails with Cancelado and the
              // new one takes its place. Registering and sending happen in one job, so a reply
              // cannot be handled before its waiter is there.
              if (auto velho = c->esperas.find(chave); velho != c->esperas.end()) {
                velho->second->set_value(falha("pedido substituido", Tipo::Cancelado));
              }
              c->esperas[chave] = p;
              c->enviarTexto(tipo, std::move(texto));
            });
  // The limit covers the queueing, any requested delay and the device's own time.
  if (fut.wait_for(impl_->ctx.opcoes.limiteResposta) != std::future_status::ready) {
    net::post(impl_->ioc, [this, p, deviceId, chave] {
      auto c = impl_->canal(deviceId);
      if (!c) return;
      auto it = c->esperas.find(chave);
      // The pointer comparison spares a newer request that has reused the key. The entry is
      // removed on the network thread because `esperas` belongs to it.
      if (it != c->esperas.end() && it->second == p) c->esperas.erase(it);
    });
    return falha("o dispositivo nao respondeu a tempo", Tipo::Temporario);
  }
  try {
    return fut.get();
  } catch (const std::future_error&) {
    return falha("gateway parado", Tipo::Cancelado);
  }
}

// Success means the message was queued, or its delay started, and not that the device received it.
Resultado<> Gateway::enviar(const std::string& deviceId, const json& mensagem) {
  return impl_->naRede<void>([this, deviceId, mensagem]() -> Resultado<> {
    auto c = impl_->canal(deviceId);
    if (!c) return falha("dispositivo offline", Tipo::NaoEncontrado);
    c->enviar(mensagem);
    return {};
  });
}

// Goes around the delays and the JSON layer, so the bytes leave exactly as given, whether or not
// they form a valid message.
Resultado<> Gateway::enviarBruto(const std::string& deviceId, std::string bytes, bool binario) {
  return impl_->naRede<void>([this, deviceId, bytes = std::move(bytes), binario]() -> Resultado<> {
    auto c = impl_->canal(deviceId);
    if (!c) return falha("dispositivo offline", Tipo::NaoEncontrado);
    c->enviarBruto(bytes, binario);
    return {};
  });
}

Resultado<> Gateway::fechar(const std::string& deviceId) {
  return impl_->naRede<void>([this, deviceId]() -> Resultado<> {
    auto c = impl_->canal(deviceId);
    if (!c) return falha("dispositivo offline", Tipo::NaoEncontrado);
    c->fechar();
    return {};
  });
}

// Returns a copy made under the lock, so the caller can examine it while new messages arrive.
std::vector<json> Gateway::mensagens(const std::string& deviceId) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->infos.find(deviceId);
  if (it == impl_->infos.end()) return {};
  return {it->second.mensagens.begin(), it->second.mensagens.end()};
}

// The counter is atomic, so any thread may ask; the first id is "ref-1" and numbering starts over
// with each Gateway.
std::string Gateway::novoOpId() { return fmt::format("ref-{}", ++impl_->contadorOp); }

void Gateway::recusarProximoUpgrade(int status, std::string corpo, std::string caminho) {
  std::lock_guard lk(impl_->mu);
  impl_->recusasUpgrade.push_back({status, std::move(corpo), std::move(caminho)});
}

// Consumed when a device answers the challenge, so the hello and the challenge have already been
// exchanged. The refusal applies to whichever device answers next, before its signature is
// checked.
void Gateway::recusarProximoHandshake(std::string motivo) {
  std::lock_guard lk(impl_->mu);
  impl_->recusasHandshake.push_back(std::move(motivo));
}

void Gateway::atrasarProximoEnvio(std::string tipo, std::chrono::milliseconds atraso) {
  std::lock_guard lk(impl_->mu);
  // One delay per type: a second call before the message goes out replaces the first instead of
  // adding to it.
  impl_->atrasos[std::move(tipo)] = atraso;
}

// Stays in force for every later upload until changed or cleared, unlike the refusals and delays,
// which are used once.
void Gateway::statusWordSalvo(int status) {
  std::lock_guard lk(impl_->mu);
  impl_->statusSalvo = status;
}

void Gateway::suspender() {
  (void)impl_->naRede<void>([this]() -> Resultado<> {
    logf("gateway: derrubado (falha pedida)");
    // Connections and acceptor close but the network thread keeps running, which is what lets
    // retomar post its job.
    impl_->fecharTudo();
    return {};
  });
}

Resultado<> Gateway::retomar() {
  return impl_->naRede<void>([this]() -> Resultado<> {
    // Resuming a gateway that is already listening succeeds without touching it.
    if (impl_->aceitador.is_open()) return {};
    logf("gateway: de volta em {}", impl_->ponto.port());
    return impl_->escutar();
  });
}

void Gateway::pausarLeitura(bool pausar) {
  (void)impl_->naRede<void>([this, pausar]() -> Resultado<> {
    impl_->leituraPausada = pausar;
    if (pausar) return {};
    // Takes the parked channels out before restarting them. Those that were freed or closed during
    // the pause are skipped; for the rest ler issues the read that had been held back.
    auto parados = std::move(impl_->semLeitura);
    impl_->semLeitura.clear();
    for (auto& w : parados) {
      if (auto c = w.lock(); c && !c->fechado) c->ler();
    }
    return {};
  });
}

// Resets the knobs guarded by mu. A reading pause is separate state of the network thread and ends
// through pausarLeitura(false).
void Gateway::limparFalhas() {
  std::lock_guard lk(impl_->mu);
  impl_->recusasUpgrade.clear();
  impl_->recusasHandshake.clear();
  impl_->atrasos.clear();
  impl_->statusSalvo = 200;
}

}  // namespace zelto::referencia
