/*
 * Blocking WebSocket ends over loopback TCP: the server side writes a message and reads it back,
 * while the client echoes it from its own thread. Calls are synchronous, so no io_context is ever
 * run. The client's constructor waits in its handshake until aceitar answers, so the two must run
 * on different threads.
 */
#include "par_ws.h"

#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace zelto::bench {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct LadoServidor::Impl {
  net::io_context ioc;
  // Port 0 lets the system pick a free port, which porta reads back.
  tcp::acceptor aceitador{ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  std::unique_ptr<websocket::stream<tcp::socket>> ws;
  beast::flat_buffer buf;
};

LadoServidor::LadoServidor() : impl_(std::make_unique<Impl>()) {}
LadoServidor::~LadoServidor() { fechar(); }

std::uint16_t LadoServidor::porta() const { return impl_->aceitador.local_endpoint().port(); }

void LadoServidor::aceitar() {
  tcp::socket s(impl_->ioc);
  impl_->aceitador.accept(s);
  s.set_option(tcp::no_delay(true));
  impl_->ws = std::make_unique<websocket::stream<tcp::socket>>(std::move(s));
  impl_->ws->accept();
  impl_->ws->text(true);
}

std::string LadoServidor::ler() {
  impl_->buf.clear();
  impl_->ws->read(impl_->buf);
  return beast::buffers_to_string(impl_->buf.data());
}

void LadoServidor::escrever(std::string_view texto) {
  impl_->ws->write(net::buffer(texto.data(), texto.size()));
}

// Drops TCP without a WebSocket close handshake, which ends the peer's read with an error.
// Resetting ws makes a second call, such as the destructor's, do nothing.
void LadoServidor::fechar() {
  if (!impl_->ws) return;
  beast::error_code ec;
  impl_->ws->next_layer().shutdown(tcp::socket::shutdown_both, ec);
  impl_->ws->next_layer().close(ec);
  impl_->ws.reset();
}

struct EcoCliente::Impl {
  net::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  std::thread fio;
};

EcoCliente::EcoCliente(std::uint16_t porta) : impl_(std::make_unique<Impl>()) {
  Impl* p = impl_.get();
  p->ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), porta));
  p->ws.next_layer().set_option(tcp::no_delay(true));
  p->ws.handshake("127.0.0.1", "/eco");
  p->fio = std::thread([p] {
    beast::flat_buffer buf;
    for (;;) {
      beast::error_code ec;
      p->ws.read(buf, ec);
      if (ec) return;
      // Replies with the frame type received, text or binary.
      p->ws.text(p->ws.got_text());
      p->ws.write(buf.data(), ec);
      if (ec) return;
      // read appends to buf: without this, "cd" after "ab" would be echoed as "abcd".
      buf.clear();
    }
  });
}

EcoCliente::~EcoCliente() {
  // The server side closes first; the echo thread then ends on its read.
  if (impl_->fio.joinable()) impl_->fio.join();
}

}  // namespace zelto::bench
