// The only translation unit of the agent with Beast's client side in it. Once open, a connection
// runs its own I/O thread and ler()/escrever() hand their operation to it and wait: Beast allows
// one read and one write in flight only as asynchronous operations, and an SSL object must never
// be used from two threads at once.

#include "rede/websocket.h"

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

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

using WsPlano = websocket::stream<tcp::socket>;
using WsTls = websocket::stream<ssl::stream<tcp::socket>>;

std::string textoDuracao(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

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

std::string base64(std::string_view bytes) {
  std::string r(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(r.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  r.resize(static_cast<std::size_t>(n));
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

// One-shot signal from the I/O thread to the thread waiting for its operation.
class Espera {
 public:
  // Notifies under the lock: the waiter may destroy this object as soon as it sees pronta_.
  void sinalizar() {
    std::lock_guard lk(mu_);
    pronta_ = true;
    cv_.notify_one();
  }
  void aguardar() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return pronta_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pronta_ = false;  // protegido por mu_
};

bool ehErroWebSocket(const beast::error_code& ec) {
  return ec.category() == beast::error_code(websocket::error::closed).category();
}

// The state of an open connection. Kept outside ConexaoWs so that the helpers below can name it.
struct EstadoWs {
  net::io_context ioc;
  std::optional<ssl::context> contexto;  // outlives the stream that uses it
  std::unique_ptr<WsPlano> plano;
  std::unique_ptr<WsTls> tls;
  std::atomic<bool> fechada{false};
  std::function<void(Controle, std::string_view)> observador;  // used on the I/O thread only
  std::optional<net::executor_work_guard<net::io_context::executor_type>> trabalho;
  std::jthread io;

  tcp::socket& socket() { return plano ? plano->next_layer() : tls->next_layer().next_layer(); }

  template <class F>
  decltype(auto) comStream(F&& f) {
    if (plano) return f(*plano);
    return f(*tls);
  }
};

}  // namespace

struct ConexaoWs::Impl : EstadoWs {};

namespace {

// Drives the opening on the caller's thread: each step is an asynchronous operation run to its
// end on the connection's io_context, so the deadline timer and a stop request can cut any step
// short by closing the socket.
class Discagem {
 public:
  Discagem(EstadoWs& im, const OpcoesWs& op)
      : im_(im), op_(op), resolvedor_(im.ioc), prazo_(im.ioc) {}

  ~Discagem() {
    terminado_ = true;
    prazo_.cancel();
    parada_.reset();  // no stop notice is posted after this
    im_.ioc.restart();
    im_.ioc.poll();  // runs the cancelled timer and any stop notice while this object lives
  }

  template <class Ws>
  std::optional<FalhaDiscagem> executar(Ws& ws, const UrlAlvo& alvo, const std::string& proxy) {
    if (op_.limiteHandshake.count() > 0) {
      prazo_.expires_after(op_.limiteHandshake);
      prazo_.async_wait([this](const beast::error_code& ec) {
        if (!ec && !terminado_) {
          expirou_ = true;
          interromper();
        }
      });
    }
    parada_.emplace(op_.parada, [this] {
      net::post(im_.ioc, [this] {
        if (!terminado_) {
          cancelado_ = true;
          interromper();
        }
      });
    });

    std::optional<UrlAlvo> urlProxy;
    if (!proxy.empty()) {
      auto p = analisarUrl(proxy);
      if (!p || p->esquema != "http") {
        return FalhaDiscagem{
            Erro(fmt::format("proxy nao suportado \"{}\" (so http://)", proxy), Tipo::Invalido)};
      }
      urlProxy = std::move(*p);
    }
    const UrlAlvo& primeiro = urlProxy ? *urlProxy : alvo;

    tcp::resolver::results_type enderecos;
    auto ec = esperar([&](auto h) {
      resolvedor_.async_resolve(
          primeiro.host, std::to_string(primeiro.porta),
          [h, &enderecos](const beast::error_code& e, tcp::resolver::results_type r) mutable {
            enderecos = std::move(r);
            h(e);
          });
    });
    if (auto f = verificar(ec, fmt::format("resolver {}", primeiro.host))) return f;

    ec = esperar([&](auto h) {
      net::async_connect(im_.socket(), enderecos,
                         [h](const beast::error_code& e, const tcp::endpoint&) mutable { h(e); });
    });
    if (auto f = verificar(ec, fmt::format("conectar {}", primeiro.hostPorta()))) return f;
    // Messages are small and written whole: waiting for the peer's delayed ACK would hold each
    // reply back by tens of milliseconds.
    beast::error_code semAtraso;
    im_.socket().set_option(tcp::no_delay(true), semAtraso);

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
      if (ec && !expirou_ && !cancelado_) {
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
    ws.set_option(sem);
    ws.set_option(
        websocket::stream_base::decorator([extras = op_.cabecalhos](websocket::request_type& req) {
          req.erase(http::field::user_agent);
          for (const auto& [nome, valor] : extras) req.insert(nome, valor);
        }));
    websocket::response_type resposta;
    ec = esperar([&](auto h) {
      ws.async_handshake(resposta, alvo.cabecalhoHost(), alvo.alvo,
                         [h](const beast::error_code& e) mutable { h(e); });
    });
    if (ec == websocket::error::upgrade_declined) {
      return FalhaDiscagem{Erro("upgrade websocket recusado pelo servidor", Tipo::Recusado),
                           static_cast<int>(resposta.result_int()), resposta.body()};
    }
    if (ec && ehErroWebSocket(ec) && !expirou_ && !cancelado_) {
      // Beast fills the answer for every check made on it (101 without the right headers).
      return FalhaDiscagem{
          Erro(fmt::format("handshake websocket invalido: {}", ec.message()), Tipo::Recusado),
          static_cast<int>(resposta.result_int()), resposta.body()};
    }
    return verificar(ec, "handshake websocket");
  }

 private:
  // Starts one operation with a handler h(error_code) and runs the io_context until it ran.
  template <class Iniciar>
  beast::error_code esperar(Iniciar&& iniciar) {
    bool pronto = false;
    beast::error_code resultado;
    auto h = [&pronto, &resultado](const beast::error_code& e) {
      resultado = e;
      pronto = true;
    };
    iniciar(h);
    while (!pronto) {
      if (im_.ioc.run_one() == 0) {
        im_.ioc.restart();
        if (!pronto && im_.ioc.run_one() == 0) return net::error::operation_aborted;
      }
    }
    return resultado;
  }

  std::optional<FalhaDiscagem> verificar(const beast::error_code& ec, std::string_view passo) {
    if (expirou_) {
      return FalhaDiscagem{Erro(fmt::format("tempo limite de {} do handshake esgotado",
                                            textoDuracao(op_.limiteHandshake)),
                                Tipo::Temporario)};
    }
    if (cancelado_) return FalhaDiscagem{Erro("discagem cancelada", Tipo::Cancelado)};
    if (!ec) return std::nullopt;
    return FalhaDiscagem{Erro(fmt::format("{}: {}", passo, ec.message()), Tipo::Temporario)};
  }

  std::optional<FalhaDiscagem> atravessarProxy(const UrlAlvo& proxy, const UrlAlvo& alvo) {
    http::request<http::empty_body> pedido{http::verb::connect, alvo.hostPorta(), 11};
    pedido.set(http::field::host, alvo.hostPorta());
    if (!proxy.usuario.empty()) {
      pedido.set(http::field::proxy_authorization,
                 "Basic " + base64(decodificarPercentual(proxy.usuario)));
    }
    auto ec = esperar([&](auto h) {
      http::async_write(im_.socket(), pedido,
                        [h](const beast::error_code& e, std::size_t) mutable { h(e); });
    });
    if (auto f = verificar(ec, "proxy")) return f;
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> leitor;
    leitor.skip(true);  // the answer to CONNECT has no body; the tunnel starts after the headers
    ec = esperar([&](auto h) {
      http::async_read(im_.socket(), buffer, leitor,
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

  void interromper() {
    beast::error_code ignorado;
    resolvedor_.cancel();
    im_.socket().cancel(ignorado);
    im_.socket().close(ignorado);
  }

  EstadoWs& im_;
  const OpcoesWs& op_;
  tcp::resolver resolvedor_;
  net::steady_timer prazo_;
  bool expirou_ = false;
  bool cancelado_ = false;
  bool terminado_ = false;
  std::optional<std::stop_callback<std::function<void()>>> parada_;
};

template <class Ws>
void configurarAberta(EstadoWs* im, Ws& ws, const OpcoesWs& op) {
  ws.read_message_max(op.limiteMensagem);
  ws.auto_fragment(false);
  ws.write_buffer_bytes(64 * 1024);
  websocket::stream_base::timeout limites{};
  limites.handshake_timeout =
      op.limiteFechamento.count() > 0
          ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(op.limiteFechamento)
          : websocket::stream_base::none();
  limites.idle_timeout = websocket::stream_base::none();
  limites.keep_alive_pings = false;
  ws.set_option(limites);
  ws.control_callback([im](websocket::frame_type tipo, beast::string_view carga) {
    if (!im->observador) return;
    const Controle c = tipo == websocket::frame_type::ping   ? Controle::Ping
                       : tipo == websocket::frame_type::pong ? Controle::Pong
                                                             : Controle::Fechamento;
    im->observador(c, std::string_view(carga.data(), carga.size()));
  });
}

}  // namespace

ConexaoWs::ConexaoWs(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ConexaoWs::~ConexaoWs() {
  if (!impl_) return;
  impl_->trabalho.reset();
  impl_->ioc.stop();
  if (impl_->io.joinable()) impl_->io.join();
}

ConexaoWs::ResultadoDiscagem ConexaoWs::discar(const std::string& url, const OpcoesWs& opcoes) {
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
  const std::string proxy = opcoes.proxy ? *opcoes.proxy : escolherProxy(*alvo, lerAmbienteProxy());

  auto im = std::make_unique<Impl>();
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
        if (auto r = carregarRaizes(ctx.native_handle()); !r) {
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
      im->tls = std::make_unique<WsTls>(im->ioc, ctx);
      Discagem d(*im, opcoes);
      falhou = d.executar(*im->tls, *alvo, proxy);
    } else {
      im->plano = std::make_unique<WsPlano>(im->ioc);
      Discagem d(*im, opcoes);
      falhou = d.executar(*im->plano, *alvo, proxy);
    }
  } catch (const std::exception& e) {
    falhou = FalhaDiscagem{Erro(fmt::format("websocket: {}", e.what()))};
  }
  if (falhou) return std::unexpected(std::move(*falhou));

  Impl* p = im.get();
  p->comStream([&](auto& ws) { configurarAberta(p, ws, opcoes); });
  p->trabalho.emplace(net::make_work_guard(p->ioc));
  p->ioc.restart();
  p->io = std::jthread([p] {
    for (;;) {
      try {
        p->ioc.run();
        return;
      } catch (...) {
        // A handler of ours never throws; keep the thread serving if a library one does.
      }
    }
  });
  return std::unique_ptr<ConexaoWs>(new ConexaoWs(std::move(im)));
}

Resultado<Mensagem> ConexaoWs::ler() {
  Impl& im = *impl_;
  beast::flat_buffer buffer;
  beast::error_code ec;
  bool binaria = false;
  websocket::close_reason motivo;
  Espera espera;
  net::post(im.ioc, [&] {
    im.comStream([&](auto& ws) {
      ws.async_read(buffer, [&](const beast::error_code& e, std::size_t) {
        ec = e;
        binaria = ws.got_binary();
        if (e == websocket::error::closed) motivo = ws.reason();
        espera.sinalizar();
      });
    });
  });
  espera.aguardar();
  if (ec) {
    if (ec == websocket::error::closed) {
      std::string texto = fmt::format("websocket: fechada pelo servidor (close {}", motivo.code);
      if (!motivo.reason.empty())
        texto += fmt::format(": {}", std::string(motivo.reason.data(), motivo.reason.size()));
      return falha(texto + ")");
    }
    if (im.fechada.load()) return falha("conexao fechada", Tipo::Cancelado);
    if (ec == net::error::eof) return falha("conexao encerrada pelo servidor (EOF)");
    return falha(fmt::format("ler websocket: {}", ec.message()));
  }
  return Mensagem{binaria, beast::buffers_to_string(buffer.data())};
}

Resultado<> ConexaoWs::escrever(std::string_view dados, bool binaria) {
  Impl& im = *impl_;
  beast::error_code ec;
  Espera espera;
  net::post(im.ioc, [&] {
    im.comStream([&](auto& ws) {
      ws.binary(binaria);
      ws.async_write(net::buffer(dados.data(), dados.size()),
                     [&](const beast::error_code& e, std::size_t) {
                       ec = e;
                       espera.sinalizar();
                     });
    });
  });
  espera.aguardar();
  if (ec) {
    if (im.fechada.load()) return falha("conexao fechada", Tipo::Cancelado);
    return falha(fmt::format("escrever websocket: {}", ec.message()));
  }
  return {};
}

void ConexaoWs::fechar() {
  Impl* p = impl_.get();
  p->fechada.store(true);
  // The socket is only touched on the I/O thread, which is also where Beast may close it after a
  // close handshake; shutting it down there never hits a descriptor number already reused.
  net::post(p->ioc, [p] {
    tcp::socket& s = p->socket();
    if (s.is_open()) {
      beast::error_code ignorado;
      s.shutdown(tcp::socket::shutdown_both, ignorado);
    }
  });
}

void ConexaoWs::observarControle(std::function<void(Controle, std::string_view)> observador) {
  Impl* p = impl_.get();
  Espera espera;
  net::post(p->ioc, [&] {
    p->observador = std::move(observador);
    espera.sinalizar();
  });
  espera.aguardar();
}

}  // namespace zelto::rede
