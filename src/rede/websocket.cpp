// The only translation unit of the agent with Beast's client side in it. Every connection lives on
// a strand of a network loop: the opening, each read and each queued write run there as
// asynchronous operations (Beast allows one read and one write in flight, and an SSL object must
// never be used from two threads at once), and the blocking forms wait for them on a future.

#include "rede/websocket.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cctype>
#include <csignal>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/base64.h"
#include "base/formato.h"
#include "rede/raizes.h"
#include "rede/url.h"

namespace zelto::rede {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

using Estrada = net::strand<net::io_context::executor_type>;
// The socket names its strand's own type, not the type-erased default executor: every operation
// asks its executor for a work guard, and the erased one allocates a copy of the strand each time
// (about ten allocations per message).
using Soquete = net::basic_stream_socket<tcp, Estrada>;
using WsPlano = websocket::stream<Soquete>;
using WsTls = websocket::stream<ssl::stream<Soquete>>;

std::string decodificarPercentual(std::string_view s) {
  std::string r;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      r.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      r.push_back(s[i]);
    }
  }
  return r;
}

Resultado<> validarCabecalhos(const std::vector<std::pair<std::string, std::string>>& cab) {
  for (const auto& [nome, valor] : cab) {
    if (nome.empty() || nome.find_first_of(":\r\n \t") != std::string::npos ||
        valor.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return falha(fmt::format("cabecalho invalido \"{}\"", nome), Tipo::Invalido);
    }
  }
  return {};
}

bool ehErroWebSocket(const beast::error_code& ec) {
  return ec.category() == beast::error_code(websocket::error::closed).category();
}

// Grows or shrinks s to n bytes without writing the new ones: they are read into at once, so
// filling them first would only cost a pass over a message-sized buffer.
void redimensionarSemPreencher(std::string& s, std::size_t n) {
  s.resize_and_overwrite(n, [](char*, std::size_t k) { return k; });
}

}  // namespace

struct LacoRede::Impl {
  net::io_context ioc{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> trabalho;
  std::promise<void> acabou;
  std::jthread fio;
};

LacoRede::LacoRede() : impl_(std::make_unique<Impl>()) {
  Impl* p = impl_.get();
  p->trabalho.emplace(net::make_work_guard(p->ioc));
  // The loop's thread takes no signal of the process's: it starts with every signal blocked, so
  // SIGINT and SIGTERM go to the thread that waits for them (serve mode) or end the process.
  sigset_t todos, antes;
  ::sigfillset(&todos);
  ::pthread_sigmask(SIG_SETMASK, &todos, &antes);
  p->fio = std::jthread([p] {
    for (;;) {
      try {
        p->ioc.run();
        break;
      } catch (...) {
        // A handler of ours never throws; keep the loop serving if a library one does.
      }
    }
    p->acabou.set_value();
  });
  ::pthread_sigmask(SIG_SETMASK, &antes, nullptr);
}

LacoRede::~LacoRede() {
  // Connections closed before this finish their last handlers and the loop runs out of work.
  // One that was never closed would keep it running for ever: after a grace period it is stopped.
  impl_->trabalho.reset();
  if (impl_->acabou.get_future().wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    impl_->ioc.stop();
  }
  impl_->fio.join();
}

bool LacoRede::noLaco() const { return std::this_thread::get_id() == impl_->fio.get_id(); }

namespace {

// The state of an open connection. Kept outside ConexaoWs so that the helpers below can name it.
struct EstadoWs : std::enable_shared_from_this<EstadoWs> {
  using AoLer = ConexaoWs::AoLer;
  using AoEscrever = ConexaoWs::AoEscrever;

  explicit EstadoWs(net::io_context& ioc)
      : estrada(net::make_strand(ioc)),
        resolvedor(estrada),
        prazo(estrada),
        prazoEscrita(estrada),
        prazoSilencio(estrada) {}

  struct Saida {
    std::string dados;
    bool binaria = false;
    AoEscrever fim;
  };

  Estrada estrada;
  std::optional<ssl::context> contexto;  // outlives the stream that uses it
  std::unique_ptr<WsPlano> plano;
  std::unique_ptr<WsTls> tls;
  tcp::resolver resolvedor;
  net::steady_timer prazo;          // the opening's limit
  net::steady_timer prazoEscrita;   // the write in progress
  net::steady_timer prazoSilencio;  // nothing received (limiteSilencio, messages read in parts)
  std::chrono::milliseconds limiteEscrita{0};
  std::chrono::milliseconds limiteSilencio{0};
  std::uint64_t limiteMensagem = 0;
  std::function<LimiteMensagem(std::string_view)> limitePeloInicio;
  std::thread::id fioDoLaco;  // where the blocking calls must not be made

  // Used on the strand only.
  std::function<void(Controle, std::string_view)> observador;
  beast::flat_buffer entrada;
  Saida atual;
  // The message being read in parts (with limitePeloInicio only).
  struct EmPartes {
    std::string dados;  // its first `usados` bytes are the message's; the rest is room
    std::size_t usados = 0;
    std::uint64_t tamanho = 0;  // bytes of the message read so far, dropped ones included
    std::uint64_t limite = 0;   // 0: none
    bool julgada = false;       // limitePeloInicio was asked
    bool descartar = false;
    bool descartando = false;
  } partes;
  std::vector<char> descarte;  // where dropped bytes are read to
  // The read buffer of the last small message, whose bytes were copied out: the next message is
  // read into it instead of a new allocation.
  std::string reserva;
  std::chrono::steady_clock::time_point inicioEscrita{};  // of the write in progress
  bool prazoArmado = false;
  bool escritaEmCurso = false;
  // Silence is watched here (vigiaSilencio) instead of by Beast, whose timer is set and cancelled
  // on every read: a sixth of the loop's own work per ping went to it.
  bool vigiaSilencio = false;
  std::chrono::steady_clock::time_point ultimaChegada{};  // of bytes or a control frame
  std::chrono::steady_clock::time_point ultimoPing{};     // the last keep-alive ping sent
  bool pingEmCurso = false;

  std::mutex mu;
  std::deque<Saida> fila;         // protegido por mu
  bool escrevendo = false;        // protegido por mu: a write is queued on the strand or running
  bool fechada = false;           // protegido por mu
  std::optional<Erro> erroFatal;  // protegido por mu: why we failed the connection ourselves

  Soquete& socket() { return plano ? plano->next_layer() : tls->next_layer().next_layer(); }

  template <class F>
  decltype(auto) comStream(F&& f) {
    if (plano) return f(*plano);
    return f(*tls);
  }

  // On the strand: the socket goes, so every pending operation ends with an error.
  void fecharSocket() {
    beast::error_code ignorado;
    prazo.cancel();
    prazoEscrita.cancel();
    prazoSilencio.cancel();
    resolvedor.cancel();
    if (plano || tls) {
      Soquete& s = socket();
      if (s.is_open()) {
        s.cancel(ignorado);
        s.close(ignorado);
      }
    }
  }

  std::optional<Erro> fatal() {
    std::lock_guard lk(mu);
    return erroFatal;
  }
  bool foiFechada() {
    std::lock_guard lk(mu);
    return fechada;
  }

  Erro erroDeLeitura(const beast::error_code& ec, const websocket::close_reason& motivo) {
    if (auto f = fatal()) return *f;
    if (ec == websocket::error::closed) {
      std::string texto = fmt::format("websocket: fechada pelo servidor (close {}", motivo.code);
      if (!motivo.reason.empty()) {
        texto += fmt::format(": {}",
                             paraLog(std::string_view(motivo.reason.data(), motivo.reason.size())));
      }
      return Erro(texto + ")");
    }
    if (foiFechada()) return Erro("conexao fechada", Tipo::Cancelado);
    if (ec == beast::error::timeout && limiteSilencio.count() > 0) {
      return Erro(fmt::format("nada recebido em {} nem resposta ao ping: conexao morta",
                              duracaoDeLimite(limiteSilencio)),
                  Tipo::Temporario);
    }
    if (ec == websocket::error::message_too_big) {
      return Erro(fmt::format("mensagem maior que o limite de {} bytes", limiteMensagem),
                  Tipo::Invalido);
    }
    if (ec == net::error::eof) return Erro("conexao encerrada pelo servidor (EOF)");
    return Erro(fmt::format("ler websocket: {}", ec.message()));
  }

  void lerAgora(AoLer aoLer) {
    // A message is read in parts straight into the string handed over, so its bytes are not
    // copied out of a read buffer; only a limit without a judge is left to Beast.
    if (limitePeloInicio || limiteMensagem == 0) return lerEmPartes(std::move(aoLer));
    comStream([&](auto& ws) {
      ws.async_read(entrada, [self = shared_from_this(), aoLer = std::move(aoLer), &ws](
                                 const beast::error_code& ec, std::size_t) {
        if (ec) {
          websocket::close_reason motivo;
          if (ec == websocket::error::closed) motivo = ws.reason();
          aoLer(falha(self->erroDeLeitura(ec, motivo)));
          return;
        }
        Mensagem m{ws.got_binary(), beast::buffers_to_string(self->entrada.data())};
        self->entrada.consume(self->entrada.size());
        aoLer(std::move(m));
      });
    });
  }

  // Reads one message in parts, so that its limit is enforced as it arrives: a message is never
  // held past its limit, and one being dropped costs one small buffer whatever its size.
  void lerEmPartes(AoLer aoLer) {
    partes = EmPartes{};
    partes.limite = limiteMensagem;
    partes.dados = std::move(reserva);
    comStream([&](auto& ws) { lerParte(ws, std::move(aoLer)); });
  }

  // What is still to come of the frame being read, as far as Beast knows it (0: unknown).
  template <class Ws>
  static std::uint64_t restoDoQuadro(Ws& ws) {
    const std::size_t dica = ws.read_size_hint(1);
    return dica > 1 ? dica : 0;  // 1 is also what Beast says when it does not know
  }

  static constexpr std::size_t kParteLeitura = 64 * 1024;

  template <class Ws>
  void lerParte(Ws& ws, AoLer aoLer) {
    constexpr std::size_t kParte = kParteLeitura;
    net::mutable_buffer destino;
    if (partes.descartando) {
      if (descarte.empty()) descarte.resize(kParte);
      destino = net::buffer(descarte);
    } else {
      // The most this message may hold before it is judged or known to be over its limit: one byte
      // past the limit tells that it is; until it is judged, only its first bytes.
      std::uint64_t teto = partes.limite > 0 ? partes.limite + 1 : UINT64_MAX;
      if (!partes.julgada && partes.limite > 0 &&
          partes.tamanho + restoDoQuadro(ws) > partes.limite) {
        teto = kInicioMensagem;
      }
      if (partes.usados >= partes.dados.size()) {
        // Room for the whole rest of the frame at once: a message sent as one frame is read into
        // one allocation of its own size.
        const std::uint64_t alvo = std::min<std::uint64_t>(
            teto, partes.usados + std::max<std::uint64_t>(kParte, restoDoQuadro(ws)));
        redimensionarSemPreencher(partes.dados, std::max<std::uint64_t>(alvo, partes.usados + 1));
      }
      const std::size_t fim = std::min<std::uint64_t>(
          partes.dados.size(), std::max<std::uint64_t>(teto, partes.usados + 1));
      destino = net::buffer(partes.dados.data() + partes.usados, fim - partes.usados);
    }
    ws.async_read_some(destino, [self = shared_from_this(), aoLer = std::move(aoLer), &ws](
                                    const beast::error_code& ec, std::size_t n) mutable {
      self->parteLida(ws, ec, n, std::move(aoLer));
    });
  }

  template <class Ws>
  void parteLida(Ws& ws, const beast::error_code& ec, std::size_t n, AoLer aoLer) {
    if (ec) {
      partes = EmPartes{};
      websocket::close_reason motivo;
      if (ec == websocket::error::closed) motivo = ws.reason();
      aoLer(falha(erroDeLeitura(ec, motivo)));
      return;
    }
    if (vigiaSilencio) ultimaChegada = std::chrono::steady_clock::now();
    partes.tamanho += n;
    if (!partes.descartando) partes.usados += n;
    const bool fim = ws.is_message_done();
    const std::uint64_t conhecido = partes.tamanho + (fim ? 0 : restoDoQuadro(ws));
    if (!partes.descartando && partes.limite > 0 && conhecido > partes.limite) {
      if (!partes.julgada && limitePeloInicio) {
        if (!fim && partes.usados < kInicioMensagem) return lerParte(ws, std::move(aoLer));
        partes.julgada = true;
        const LimiteMensagem l = limitePeloInicio(
            std::string_view(partes.dados.data(), std::min(partes.usados, kInicioMensagem)));
        if (l.bytes > partes.limite) partes.limite = l.bytes;
        partes.descartar = l.descartar;
      }
      if (conhecido > partes.limite) {
        if (!partes.descartar) return grandeDemais(std::move(aoLer));
        partes.descartando = true;
        partes.dados.resize(std::min(partes.usados, kInicioMensagem));
        partes.dados.shrink_to_fit();
      }
    }
    if (!fim) return lerParte(ws, std::move(aoLer));
    Mensagem m{ws.got_binary(), {}};
    m.tamanho = partes.tamanho;
    m.excedida = partes.descartando;
    // A small message is copied out and its buffer kept for the next read; a large one takes the
    // buffer with it (no copy), and the next read allocates anew.
    constexpr std::size_t kPequena = 4096;
    if (!m.excedida && partes.usados <= kPequena && partes.dados.size() <= kParteLeitura) {
      m.dados.assign(partes.dados.data(), partes.usados);
      reserva = std::move(partes.dados);
    } else {
      m.dados = std::move(partes.dados);
      if (!m.excedida) redimensionarSemPreencher(m.dados, partes.usados);
    }
    partes = EmPartes{};
    aoLer(std::move(m));
  }

  // A message over its limit that is not to be dropped fails the connection, as Beast's own
  // limit does: the rest of it cannot be skipped without reading it.
  void grandeDemais(AoLer aoLer) {
    Erro e(fmt::format("mensagem maior que o limite de {} bytes", partes.limite), Tipo::Invalido);
    partes = EmPartes{};
    {
      std::lock_guard lk(mu);
      if (!erroFatal) erroFatal = e;
      fechada = true;
    }
    fecharSocket();
    aoLer(falha(std::move(e)));
  }

  // On the strand: starts the next queued write, if any.
  void escreverProxima() {
    {
      std::lock_guard lk(mu);
      if (fila.empty()) {
        escrevendo = false;
        return;
      }
      atual = std::move(fila.front());
      fila.pop_front();
    }
    escritaEmCurso = true;
    inicioEscrita = std::chrono::steady_clock::now();
    if (limiteEscrita.count() > 0 && !prazoArmado) armarPrazoEscrita(limiteEscrita);
    comStream([&](auto& ws) {
      ws.binary(atual.binaria);
      ws.async_write(net::buffer(atual.dados),
                     [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                       self->escrita(ec);
                     });
    });
  }

  // One timer watches every write instead of one set and cancelled per message: when it fires
  // it ends a write older than the limit, or waits again for the younger one in progress.
  void armarPrazoEscrita(std::chrono::steady_clock::duration espera) {
    prazoArmado = true;
    prazoEscrita.expires_after(espera);
    prazoEscrita.async_wait([self = shared_from_this()](const beast::error_code& ec) {
      self->prazoArmado = false;
      if (ec || !self->escritaEmCurso) return;
      const auto passou = std::chrono::steady_clock::now() - self->inicioEscrita;
      if (passou >= self->limiteEscrita) return self->escritaParada();
      self->armarPrazoEscrita(self->limiteEscrita - passou);
    });
  }

  // Half the limit with nothing received sends a ping; the whole limit fails the connection.
  void armarSilencio(std::chrono::steady_clock::duration espera) {
    prazoSilencio.expires_after(espera);
    prazoSilencio.async_wait([self = shared_from_this()](const beast::error_code& ec) {
      if (!ec) self->vigiarSilencio();
    });
  }

  void vigiarSilencio() {
    if (foiFechada()) return;  // fired just before the close cancelled it
    const auto limite =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(limiteSilencio);
    const auto agora = std::chrono::steady_clock::now();
    const auto passou = agora - ultimaChegada;
    if (passou < limite / 2) return armarSilencio(limite / 2 - passou);
    if (passou < limite) {
      // One ping at a time: Beast keeps a single slot for a ping waiting behind a stalled write.
      if (ultimoPing <= ultimaChegada && !pingEmCurso) {
        ultimoPing = agora;
        pingEmCurso = true;
        comStream([&](auto& ws) {
          ws.async_ping({}, [self = shared_from_this()](const beast::error_code&) {
            self->pingEmCurso = false;
          });
        });
      }
      return armarSilencio(limite - passou);
    }
    falharConexao(fmt::format("nada recebido em {} nem resposta ao ping: conexao morta",
                              duracaoDeLimite(limiteSilencio)));
  }

  void escritaParada() {
    falharConexao(
        fmt::format("escrita parada ha {}: o outro lado nao le", duracaoDeLimite(limiteEscrita)));
  }

  // Fails the connection ourselves: the first reason given is the one its reader is told.
  void falharConexao(std::string motivo) {
    {
      std::lock_guard lk(mu);
      if (!erroFatal) erroFatal = Erro(std::move(motivo), Tipo::Temporario);
      fechada = true;
    }
    fecharSocket();
  }

  void escrita(const beast::error_code& ec) {
    escritaEmCurso = false;
    Saida feita = std::move(atual);
    atual = Saida{};
    if (!ec) {
      if (feita.fim) feita.fim({});
      escreverProxima();
      return;
    }
    Erro e("conexao fechada", Tipo::Cancelado);
    std::deque<Saida> perdidas;
    {
      std::lock_guard lk(mu);
      if (erroFatal) {
        e = *erroFatal;
      } else if (!fechada) {
        e = Erro(fmt::format("escrever websocket: {}", ec.message()));
      }
      fechada = true;
      escrevendo = false;
      perdidas.swap(fila);
    }
    fecharSocket();
    if (feita.fim) feita.fim(falha(e));
    for (auto& s : perdidas) {
      if (s.fim) s.fim(falha(e));
    }
  }
};

// Runs f on the connection's strand and waits for it.
template <class F>
void naEstrada(EstadoWs& im, F&& f) {
  std::promise<void> feito;
  net::post(im.estrada, [&] {
    f();
    feito.set_value();
  });
  feito.get_future().wait();
}

// Drives the opening from the caller's thread: each step is an asynchronous operation started on
// the connection's strand, which the caller waits for, so the deadline timer and a stop request
// can cut any step short by closing the socket.
class Discagem {
 public:
  Discagem(std::shared_ptr<EstadoWs> im, const OpcoesWs& op)
      : im_(std::move(im)), op_(op), sinais_(std::make_shared<Sinais>()) {}

  ~Discagem() {
    sinais_->terminado = true;
    parada_.reset();  // no stop notice is posted after this
    net::post(im_->estrada, [im = im_] { im->prazo.cancel(); });
  }

  template <class Ws>
  std::optional<FalhaDiscagem> executar(Ws& ws, const UrlAlvo& alvo, const std::string& proxy) {
    if (op_.limiteHandshake.count() > 0) {
      net::post(im_->estrada, [im = im_, s = sinais_, limite = op_.limiteHandshake] {
        im->prazo.expires_after(limite);
        im->prazo.async_wait([im, s](const beast::error_code& ec) {
          if (!ec && !s->terminado) {
            s->expirou = true;
            im->fecharSocket();
          }
        });
      });
    }
    parada_.emplace(op_.parada, [im = im_, s = sinais_] {
      net::post(im->estrada, [im, s] {
        if (!s->terminado) {
          s->cancelado = true;
          im->fecharSocket();
        }
      });
    });

    std::optional<UrlAlvo> urlProxy;
    if (!proxy.empty()) {
      auto p = analisarUrl(proxy);
      if (!p || p->esquema != "http") {
        return FalhaDiscagem{
            Erro(fmt::format("proxy nao suportado \"{}\" (so http://)", urlSemUsuario(proxy)),
                 Tipo::Invalido)};
      }
      urlProxy = std::move(*p);
    }
    const UrlAlvo& primeiro = urlProxy ? *urlProxy : alvo;

    tcp::resolver::results_type enderecos;
    auto ec = esperar([&](auto h) {
      im_->resolvedor.async_resolve(
          primeiro.host, std::to_string(primeiro.porta),
          [h, &enderecos](const beast::error_code& e, tcp::resolver::results_type r) mutable {
            enderecos = std::move(r);
            h(e);
          });
    });
    if (auto f = verificar(ec, fmt::format("resolver {}", primeiro.host))) return f;

    ec = esperar([&](auto h) {
      net::async_connect(im_->socket(), enderecos,
                         [h](const beast::error_code& e, const tcp::endpoint&) mutable { h(e); });
    });
    if (auto f = verificar(ec, fmt::format("conectar {}", primeiro.hostPorta()))) return f;
    // Messages are small and written whole: waiting for the peer's delayed ACK would hold each
    // reply back by tens of milliseconds.
    naEstrada(*im_, [&] {
      beast::error_code semAtraso;
      im_->socket().set_option(tcp::no_delay(true), semAtraso);
    });

    if (urlProxy) {
      if (auto f = atravessarProxy(*urlProxy, alvo)) return f;
    }

    if constexpr (std::is_same_v<Ws, WsTls>) {
      SSL* s = ws.next_layer().native_handle();
      if (!alvo.hostEhIp()) {
        SSL_set_tlsext_host_name(s, alvo.host.c_str());
        SSL_set1_host(s, alvo.host.c_str());
      } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), alvo.host.c_str());
      }
      ec = esperar([&](auto h) {
        ws.next_layer().async_handshake(ssl::stream_base::client,
                                        [h](const beast::error_code& e) mutable { h(e); });
      });
      if (ec && !sinais_->expirou && !sinais_->cancelado) {
        const long v = SSL_get_verify_result(s);
        if (v != X509_V_OK) {
          return FalhaDiscagem{Erro(fmt::format("tls: certificado de {} recusado: {}", alvo.host,
                                                X509_verify_cert_error_string(v)),
                                    Tipo::Recusado)};
        }
      }
      if (auto f = verificar(ec, "tls")) return f;
    }

    websocket::permessage_deflate sem;
    sem.client_enable = false;
    sem.server_enable = false;
    websocket::response_type resposta;
    ec = esperar([&](auto h) {
      ws.set_option(sem);
      ws.set_option(websocket::stream_base::decorator(
          [extras = op_.cabecalhos](websocket::request_type& req) {
            req.erase(http::field::user_agent);
            for (const auto& [nome, valor] : extras) req.insert(nome, valor);
          }));
      ws.async_handshake(resposta, alvo.cabecalhoHost(), alvo.alvo,
                         [h](const beast::error_code& e) mutable { h(e); });
    });
    if (ec == websocket::error::upgrade_declined) {
      return FalhaDiscagem{Erro("upgrade websocket recusado pelo servidor", Tipo::Recusado),
                           static_cast<int>(resposta.result_int()), resposta.body()};
    }
    if (ec && ehErroWebSocket(ec) && !sinais_->expirou && !sinais_->cancelado) {
      // Beast fills the answer for every check made on it (101 without the right headers).
      return FalhaDiscagem{
          Erro(fmt::format("handshake websocket invalido: {}", ec.message()), Tipo::Recusado),
          static_cast<int>(resposta.result_int()), resposta.body()};
    }
    return verificar(ec, "handshake websocket");
  }

 private:
  struct Sinais {
    std::atomic<bool> expirou{false};
    std::atomic<bool> cancelado{false};
    std::atomic<bool> terminado{false};
  };

  // Starts one operation with a handler h(error_code) on the strand and waits until it ran.
  template <class Iniciar>
  beast::error_code esperar(Iniciar&& iniciar) {
    auto p = std::make_shared<std::promise<beast::error_code>>();
    auto resultado = p->get_future();
    net::post(im_->estrada,
              [&iniciar, p] { iniciar([p](const beast::error_code& e) { p->set_value(e); }); });
    return resultado.get();
  }

  std::optional<FalhaDiscagem> verificar(const beast::error_code& ec, std::string_view passo) {
    if (sinais_->expirou) {
      return FalhaDiscagem{Erro(fmt::format("tempo limite de {} do handshake esgotado",
                                            duracaoDeLimite(op_.limiteHandshake)),
                                Tipo::Temporario)};
    }
    if (sinais_->cancelado) return FalhaDiscagem{Erro("discagem cancelada", Tipo::Cancelado)};
    if (!ec) return std::nullopt;
    return FalhaDiscagem{Erro(fmt::format("{}: {}", passo, ec.message()), Tipo::Temporario)};
  }

  std::optional<FalhaDiscagem> atravessarProxy(const UrlAlvo& proxy, const UrlAlvo& alvo) {
    http::request<http::empty_body> pedido{http::verb::connect, alvo.hostPorta(), 11};
    pedido.set(http::field::host, alvo.hostPorta());
    if (!proxy.usuario.empty()) {
      pedido.set(http::field::proxy_authorization,
                 "Basic " + codificarBase64(decodificarPercentual(proxy.usuario)));
    }
    auto ec = esperar([&](auto h) {
      http::async_write(im_->socket(), pedido,
                        [h](const beast::error_code& e, std::size_t) mutable { h(e); });
    });
    if (auto f = verificar(ec, "proxy")) return f;
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> leitor;
    leitor.skip(true);  // the answer to CONNECT has no body; the tunnel starts after the headers
    ec = esperar([&](auto h) {
      http::async_read(im_->socket(), buffer, leitor,
                       [h](const beast::error_code& e, std::size_t) mutable { h(e); });
    });
    if (auto f = verificar(ec, "proxy")) return f;
    const auto status = leitor.get().result_int();
    if (status < 200 || status > 299) {
      return FalhaDiscagem{
          Erro(fmt::format("proxy recusou CONNECT para {}: {} {}", alvo.hostPorta(), status,
                           std::string(leitor.get().reason())),
               Tipo::Recusado)};
    }
    return std::nullopt;
  }

  std::shared_ptr<EstadoWs> im_;
  const OpcoesWs& op_;
  std::shared_ptr<Sinais> sinais_;
  std::optional<std::stop_callback<std::function<void()>>> parada_;
};

template <class Ws>
void configurarAberta(EstadoWs* im, Ws& ws, const OpcoesWs& op) {
  // Read in parts, a message is held to its limit by the reader itself.
  ws.read_message_max(op.limitePeloInicio ? 0 : op.limiteMensagem);
  ws.auto_fragment(false);
  ws.write_buffer_bytes(64 * 1024);
  websocket::stream_base::timeout limites{};
  limites.handshake_timeout =
      op.limiteFechamento.count() > 0
          ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(op.limiteFechamento)
          : websocket::stream_base::none();
  // Messages read in parts have the silence watched by the connection itself (vigiarSilencio).
  im->vigiaSilencio =
      op.limiteSilencio.count() > 0 && (op.limitePeloInicio || op.limiteMensagem == 0);
  if (im->vigiaSilencio) {
    im->ultimaChegada = std::chrono::steady_clock::now();
    im->armarSilencio(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(op.limiteSilencio) / 2);
  }
  if (op.limiteSilencio.count() > 0 && !im->vigiaSilencio) {
    // Beast pings after half of it with nothing received and gives up at the whole.
    limites.idle_timeout =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(op.limiteSilencio);
    limites.keep_alive_pings = true;
  } else {
    limites.idle_timeout = websocket::stream_base::none();
    limites.keep_alive_pings = false;
  }
  ws.set_option(limites);
  ws.control_callback([im](websocket::frame_type tipo, beast::string_view carga) {
    if (im->vigiaSilencio) im->ultimaChegada = std::chrono::steady_clock::now();
    if (!im->observador) return;
    const Controle c = tipo == websocket::frame_type::ping   ? Controle::Ping
                       : tipo == websocket::frame_type::pong ? Controle::Pong
                                                             : Controle::Fechamento;
    im->observador(c, std::string_view(carga.data(), carga.size()));
  });
}

}  // namespace

struct ConexaoWs::Impl : EstadoWs {
  using EstadoWs::EstadoWs;
};

ConexaoWs::ConexaoWs(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ConexaoWs::~ConexaoWs() {
  if (impl_) fechar();
  // The handlers still queued keep the state alive; the loop runs them after we are gone.
  impl_.reset();
}

ConexaoWs::ResultadoDiscagem ConexaoWs::discar(LacoRede& laco, const std::string& url,
                                               const OpcoesWs& opcoes) {
  auto alvo = analisarUrl(url);
  if (!alvo) return std::unexpected(FalhaDiscagem{alvo.error()});
  if (alvo->esquema != "ws" && alvo->esquema != "wss") {
    return std::unexpected(FalhaDiscagem{Erro(
        fmt::format("esquema nao suportado \"{}\" (ws ou wss)", alvo->esquema), Tipo::Invalido)});
  }
  if (!alvo->usuario.empty()) {
    return std::unexpected(
        FalhaDiscagem{Erro("endereco websocket com usuario nao e aceito", Tipo::Invalido)});
  }
  if (auto ok = validarCabecalhos(opcoes.cabecalhos); !ok) {
    return std::unexpected(FalhaDiscagem{ok.error()});
  }
  if (opcoes.parada.stop_requested()) {
    return std::unexpected(FalhaDiscagem{Erro("discagem cancelada", Tipo::Cancelado)});
  }
  const std::string proxy = opcoes.proxy ? *opcoes.proxy : escolherProxy(*alvo, opcoes.rede.proxy);

  assert(!laco.noLaco());  // the opening waits for the loop
  auto im = std::make_shared<Impl>(laco.impl_->ioc);
  im->limiteEscrita = opcoes.limiteEscrita;
  im->limiteSilencio = opcoes.limiteSilencio;
  im->limiteMensagem = opcoes.limiteMensagem;
  im->limitePeloInicio = opcoes.limitePeloInicio;
  im->fioDoLaco = laco.impl_->fio.get_id();
  std::optional<FalhaDiscagem> falhou;
  try {
    if (alvo->seguro()) {
      im->contexto.emplace(ssl::context::tls_client);
      auto& ctx = *im->contexto;
      ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                      ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      beast::error_code ec;
      if (opcoes.raizesPemParaTeste.empty()) {
        // The same roots as the HTTP client, SSL_CERT_FILE and SSL_CERT_DIR included.
        if (auto r = carregarRaizes(ctx.native_handle(), opcoes.rede.raizes); !r) {
          return std::unexpected(FalhaDiscagem{Erro::envolver("tls", r.error())});
        }
      } else {
        ctx.add_certificate_authority(net::buffer(opcoes.raizesPemParaTeste), ec);
      }
      if (ec) {
        return std::unexpected(
            FalhaDiscagem{Erro(fmt::format("tls: raizes confiaveis: {}", ec.message()))});
      }
      ctx.set_verify_mode(ssl::verify_peer);
      im->tls = std::make_unique<WsTls>(im->estrada, ctx);
      Discagem d(im, opcoes);
      falhou = d.executar(*im->tls, *alvo, proxy);
    } else {
      im->plano = std::make_unique<WsPlano>(im->estrada);
      Discagem d(im, opcoes);
      falhou = d.executar(*im->plano, *alvo, proxy);
    }
  } catch (const std::exception& e) {
    falhou = FalhaDiscagem{Erro(fmt::format("websocket: {}", e.what()))};
  }
  if (falhou) {
    net::post(im->estrada, [im] { im->fecharSocket(); });
    return std::unexpected(std::move(*falhou));
  }
  naEstrada(*im, [&] { im->comStream([&](auto& ws) { configurarAberta(im.get(), ws, opcoes); }); });
  return std::unique_ptr<ConexaoWs>(new ConexaoWs(std::move(im)));
}

void ConexaoWs::lerAssinc(AoLer aoLer) {
  // Asked from a handler on the loop (the relay's write done, the channel's message handled),
  // the read starts at once instead of taking another turn of the loop.
  net::dispatch(impl_->estrada, [im = impl_, aoLer = std::move(aoLer)]() mutable {
    im->lerAgora(std::move(aoLer));
  });
}

Resultado<> ConexaoWs::enviar(std::string dados, bool binaria, AoEscrever aoEscrever) {
  Impl& im = *impl_;
  {
    std::lock_guard lk(im.mu);
    if (im.fechada) {
      if (im.erroFatal) return falha(*im.erroFatal);
      return falha("conexao fechada", Tipo::Cancelado);
    }
    im.fila.push_back({std::move(dados), binaria, std::move(aoEscrever)});
    if (im.escrevendo) return {};
    im.escrevendo = true;
  }
  // On the loop the write starts at once (one turn of the loop less per relayed message); from
  // another thread it is queued on the strand. escrevendo keeps a second writer out either way.
  net::dispatch(im.estrada, [p = impl_] { p->escreverProxima(); });
  return {};
}

Resultado<Mensagem> ConexaoWs::ler() {
  assert(std::this_thread::get_id() != impl_->fioDoLaco);
  auto p = std::make_shared<std::promise<Resultado<Mensagem>>>();
  auto f = p->get_future();
  lerAssinc([p](Resultado<Mensagem> r) { p->set_value(std::move(r)); });
  return f.get();
}

Resultado<Mensagem> ConexaoWs::ler(std::chrono::milliseconds limite) {
  auto p = std::make_shared<std::promise<Resultado<Mensagem>>>();
  auto f = p->get_future();
  lerAssinc([p](Resultado<Mensagem> r) { p->set_value(std::move(r)); });
  if (f.wait_for(limite) != std::future_status::ready) {
    return falha(fmt::format("nada lido em {}", duracaoDeLimite(limite)), Tipo::Temporario);
  }
  return f.get();
}

Resultado<> ConexaoWs::escrever(std::string_view dados, bool binaria) {
  auto p = std::make_shared<std::promise<Resultado<>>>();
  auto f = p->get_future();
  assert(std::this_thread::get_id() != impl_->fioDoLaco);
  if (auto aceito =
          enviar(std::string(dados), binaria, [p](const Resultado<>& r) { p->set_value(r); });
      !aceito) {
    return aceito;
  }
  return f.get();
}

void ConexaoWs::fechar() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->fechada = true;
  }
  net::post(impl_->estrada, [p = impl_] { p->fecharSocket(); });
}

void ConexaoWs::observarControle(std::function<void(Controle, std::string_view)> observador) {
  // Queued on the strand ahead of any read asked for after this call.
  net::post(impl_->estrada,
            [p = impl_, o = std::move(observador)]() mutable { p->observador = std::move(o); });
}

}  // namespace zelto::rede
