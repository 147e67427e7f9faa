#pragma once
// A tiny HTTP proxy on 127.0.0.1: CONNECT tunnels, and absolute-form requests forwarded as
// origin-form. Whatever host a request names, it connects to 127.0.0.1 on the named port, so
// tests may use made-up host names without DNS. Records each target. Any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zelto::teste {

struct PedidoAoProxy {
  std::string metodo{};  // "CONNECT", "GET", ...
  std::string alvo{};    // "host:port" for CONNECT, the absolute URL otherwise
};

class ProxyConnectFalso {
 public:
  ProxyConnectFalso();
  ~ProxyConnectFalso();
  ProxyConnectFalso(const ProxyConnectFalso&) = delete;
  ProxyConnectFalso& operator=(const ProxyConnectFalso&) = delete;

  std::uint16_t porta() const;
  std::string url() const;  // "http://127.0.0.1:P"
  std::vector<PedidoAoProxy> pedidos() const;
  // Requests from now on get this status instead of being relayed (0 relays again).
  void recusarCom(int status);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelto::teste
