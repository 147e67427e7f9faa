/*
 * Turns Beast's asynchronous WebSocket calls into blocking ones with a deadline. Each operation is
 * started on a private io_context and rodar() runs that context until the operation ends or time
 * is up. Only one operation is pending at a time, and its handler writes into the caller's locals.
 * A timeout closes the socket, so the connection is of no use afterwards.
 */
#include "cliente_ws.h"

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

namespace zelto::teste {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct ClienteWs::Impl {
  // Declared before ws, which is built on it and must be destroyed first.
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buf;

  // Runs the pending operation until done or the deadline; false on timeout.
  bool rodar(std::chrono::milliseconds limite) {
    // A context that ran out of work stays stopped, and run_for() would return at once without
    // this.
    ioc.restart();
    ioc.run_for(limite);
    if (!ioc.stopped()) {
      beast::get_lowest_layer(ws).close();
      ioc.restart();
      // Runs the aborted handler now, while the locals it refers to still exist.
      ioc.run();
      return false;
    }
    return true;
  }
};

ClienteWs::ClienteWs(std::unique_ptr<Impl> i) : impl_(std::move(i)) {}
ClienteWs::~ClienteWs() { fechar(); }

Resultado<std::unique_ptr<ClienteWs>> ClienteWs::conectar(std::uint16_t porta,
                                                          const std::string& alvo,
                                                          int* statusRecusa,
                                                          std::string* corpoRecusa) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  beast::get_lowest_layer(impl->ws).socket().connect(
      tcp::endpoint(net::ip::make_address("127.0.0.1"), porta), ec);
  if (ec) return falha(fmt::format("conectar: {}", ec.message()));
  // 1 GiB in place of Beast's default of 16 MiB, so large messages are not refused here.
  impl->ws.read_message_max(1ull << 30);
  websocket::response_type res;
  // The asynchronous handshake fills `res` on a refused upgrade; the synchronous one does not.
  impl->ws.async_handshake(res, fmt::format("127.0.0.1:{}", porta), alvo,
                           [&](beast::error_code e) { ec = e; });
  if (!impl->rodar(std::chrono::seconds(10))) return falha("handshake sem resposta");
  if (ec) {
    if (statusRecusa) *statusRecusa = static_cast<int>(res.result_int());
    if (corpoRecusa) *corpoRecusa = res.body();
    return falha(fmt::format("handshake: {} (HTTP {})", ec.message(), res.result_int()),
                 Tipo::Recusado);
  }
  // The constructor is private, out of reach of make_unique.
  return std::unique_ptr<ClienteWs>(new ClienteWs(std::move(impl)));
}

Resultado<> ClienteWs::enviar(const std::string& dados, bool binario) {
  beast::error_code ec;
  impl_->ws.binary(binario);
  // The buffer only points at dados, which stays valid because rodar() finishes first.
  impl_->ws.async_write(net::buffer(dados), [&](beast::error_code e, std::size_t) { ec = e; });
  if (!impl_->rodar(std::chrono::seconds(10))) return falha("escrita sem fim", Tipo::Temporario);
  if (ec) return falha(fmt::format("escrever: {}", ec.message()));
  return {};
}

Resultado<Quadro> ClienteWs::ler(std::chrono::milliseconds limite) {
  beast::error_code ec;
  // async_read appends, so the previous message must go.
  impl_->buf.clear();
  impl_->ws.async_read(impl_->buf, [&](beast::error_code e, std::size_t) { ec = e; });
  if (!impl_->rodar(limite)) return falha("nada chegou a tempo", Tipo::Temporario);
  if (ec) return falha(fmt::format("ler: {}", ec.message()));
  return Quadro{beast::buffers_to_string(impl_->buf.data()), impl_->ws.got_binary()};
}

void ClienteWs::fechar() {
  beast::error_code ec;
  auto& s = beast::get_lowest_layer(impl_->ws).socket();
  // Makes a second call harmless, including the destructor's. No close frame is sent.
  if (s.is_open()) {
    s.shutdown(tcp::socket::shutdown_both, ec);
    s.close(ec);
  }
}

}  // namespace zelto::teste
