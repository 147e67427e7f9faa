// Plain POSIX sockets: the proxy only moves bytes, one thread per client connection.

#include "fakes/proxy_falso.h"

#include <cerrno>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelto::teste {
namespace {

// send may take only part of the data, so it loops over what is left. MSG_NOSIGNAL turns a closed
// peer into a false return instead of a SIGPIPE that would kill the test process.
bool enviarTudo(int fd, std::string_view dados) {
  while (!dados.empty()) {
    const ssize_t n = ::send(fd, dados.data(), dados.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    dados.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Returns a connected descriptor that the caller must close, or -1.
int conectarLocal(std::uint16_t porta) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(porta);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Only a colon after any closing bracket counts as a port separator: "[::1]" gives the default,
// "[::1]:443" gives 443. An empty, non-numeric or too large port gives 0, which tratar answers
// with 502. The limit is tested at each digit, so a long number cannot overflow.
std::uint16_t portaDe(std::string_view hostPorta, std::uint16_t padrao) {
  const auto dois = hostPorta.rfind(':');
  if (dois == std::string_view::npos ||
      hostPorta.substr(dois).find(']') != std::string_view::npos) {
    return padrao;
  }
  unsigned n = 0;
  for (char c : hostPorta.substr(dois + 1)) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<unsigned>(c - '0');
    if (n > 65535) return 0;
  }
  return static_cast<std::uint16_t>(n);
}

// Moves bytes both ways until both sides have finished sending.
void emendar(int a, int b) {
  bool abertos[2] = {true, true};
  char buffer[16384];
  while (abertos[0] || abertos[1]) {
    pollfd fds[2] = {{a, static_cast<short>(abertos[0] ? POLLIN : 0), 0},
                     {b, static_cast<short>(abertos[1] ? POLLIN : 0), 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const int de = i == 0 ? a : b;
      const int para = i == 0 ? b : a;
      const ssize_t n = ::recv(de, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0) return;
        // The end of one side's data is passed on as a half-close, and the other direction keeps
        // flowing: a client that stops sending after its request still gets the answer.
        abertos[i] = false;
        ::shutdown(para, SHUT_WR);
        continue;
      }
      if (!enviarTudo(para, std::string_view(buffer, static_cast<std::size_t>(n)))) return;
    }
  }
}

}  // namespace

// One thread accepts, and each client gets its own thread, which also serves the destination's
// side. Every open connection's descriptor sits in `ativos`, so the destructor can wake threads
// blocked on it.
struct ProxyConnectFalso::Impl {
  Impl() {
    ouvinte = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t tam = sizeof a;
    // The bind asks for port 0, so the system picks a free one and getsockname reads it back. The
    // accepting thread starts only after `porta` is set.
    if (ouvinte < 0 || ::bind(ouvinte, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(ouvinte, 64) != 0 ||
        ::getsockname(ouvinte, reinterpret_cast<sockaddr*>(&a), &tam) != 0) {
      throw std::runtime_error("proxy falso: nao abriu a porta");
    }
    porta = ntohs(a.sin_port);
    aceitadora = std::jthread([this] { aceitar(); });
  }

  ~Impl() {
    {
      // Setting `parando` and shutting down the descriptors under one lock leaves no gap: a
      // connection is either in `ativos` by now or turned away later by aceitar or registrar.
      std::lock_guard lk(mu);
      parando = true;
      for (int fd : ativos) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(ouvinte, SHUT_RDWR);
    aceitadora.join();
    std::vector<std::jthread> threads;
    {
      // The threads are joined outside the lock because each one still needs mu in liberar to
      // finish. The acceptor has already been joined, so no new ones can appear.
      std::lock_guard lk(mu);
      threads = std::move(conexoes);
    }
    threads.clear();
    ::close(ouvinte);
  }

  void aceitar() {
    for (;;) {
      const int c = ::accept4(ouvinte, nullptr, nullptr, SOCK_CLOEXEC);
      // Taken after accept4, which can block for long, and held until the client is both listed
      // and given its thread.
      std::lock_guard lk(mu);
      if (parando) {
        if (c >= 0) ::close(c);
        return;
      }
      if (c < 0) continue;
      ativos.insert(c);
      conexoes.emplace_back([this, c] { atender(c); });
    }
  }

  // Registers a descriptor for the stop list; false (and closed) when the proxy is stopping.
  bool registrar(int fd) {
    std::lock_guard lk(mu);
    if (parando) {
      ::close(fd);
      return false;
    }
    ativos.insert(fd);
    return true;
  }

  void liberar(int fd) {
    {
      // Erased before the close: once closed, the number can be reused, and the destructor would
      // shut down an unrelated descriptor.
      std::lock_guard lk(mu);
      ativos.erase(fd);
    }
    ::close(fd);
  }

  void atender(int cliente) {
    tratar(cliente);
    liberar(cliente);
  }

  // Leaves `cliente` open on every path, since atender releases it.
  void tratar(int cliente) {
    std::string cabecalho;
    char buffer[4096];
    std::size_t fim = std::string::npos;
    while ((fim = cabecalho.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(cliente, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || cabecalho.size() > 65536) return;
      cabecalho.append(buffer, static_cast<std::size_t>(n));
    }
    // A read may run past the blank line; those bytes have left the socket, so they are kept to be
    // sent on first.
    const std::string resto = cabecalho.substr(fim + 4);
    cabecalho.resize(fim + 4);
    const std::string_view linha = std::string_view(cabecalho).substr(0, cabecalho.find("\r\n"));
    const auto e1 = linha.find(' ');
    const auto e2 = linha.find(' ', e1 + 1);
    if (e1 == std::string_view::npos || e2 == std::string_view::npos) return;
    const std::string metodo(linha.substr(0, e1));
    const std::string alvo(linha.substr(e1 + 1, e2 - e1 - 1));
    const std::string versao(linha.substr(e2 + 1));
    int recusa = 0;
    {
      // Recorded before the refusal is decided, so pedidos() lists refused requests too. The
      // status is copied so that no send happens under the lock.
      std::lock_guard lk(mu);
      registro.push_back({metodo, alvo});
      recusa = status;
    }
    if (recusa != 0) {
      enviarTudo(cliente, fmt::format("HTTP/1.1 {} Recusado\r\nContent-Length: 0\r\n"
                                      "Connection: close\r\n\r\n",
                                      recusa));
      return;
    }

    std::uint16_t destino = 0;
    std::string inicio;  // what goes to the destination first
    if (metodo == "CONNECT") {
      // CONNECT has no default port, so a target without one ends in the 502 below.
      destino = portaDe(alvo, 0);
      inicio = resto;
    } else {
      // Absolute form: "http://host[:port]/path" becomes "/path" on the request line.
      const auto esquema = alvo.find("://");
      if (esquema == std::string::npos) return;
      const auto barra = alvo.find('/', esquema + 3);
      const std::string hostPorta = alvo.substr(esquema + 3, barra - esquema - 3);
      destino = portaDe(hostPorta, 80);
      const std::string caminho = barra == std::string::npos ? "/" : alvo.substr(barra);
      // What follows the request line, from its line break on, goes through unchanged.
      inicio =
          fmt::format("{} {} {}", metodo, caminho, versao) + cabecalho.substr(linha.size()) + resto;
    }
    const int d = destino == 0 ? -1 : conectarLocal(destino);
    if (d < 0) {
      enviarTudo(cliente, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    // On false registrar has already closed `d`, so it must not be released again here.
    if (!registrar(d)) return;
    // Only a tunnel gets an answer from the proxy itself, and it must precede any byte from the
    // destination; other requests get the destination's own answer.
    const bool ok =
        metodo != "CONNECT" || enviarTudo(cliente, "HTTP/1.1 200 Connection established\r\n\r\n");
    if (ok && enviarTudo(d, inicio)) emendar(cliente, d);
    liberar(d);
  }

  int ouvinte = -1;
  std::uint16_t porta = 0;
  mutable std::mutex mu;
  bool parando = false;                 // protegido por mu
  int status = 0;                       // protegido por mu
  std::vector<PedidoAoProxy> registro;  // protegido por mu
  std::set<int> ativos;                 // protegido por mu
  std::vector<std::jthread> conexoes;   // protegido por mu
  std::jthread aceitadora;
};

ProxyConnectFalso::ProxyConnectFalso() : impl_(std::make_unique<Impl>()) {}
ProxyConnectFalso::~ProxyConnectFalso() = default;

// Needs no lock: the port is written once, before any other thread exists.
std::uint16_t ProxyConnectFalso::porta() const { return impl_->porta; }

std::string ProxyConnectFalso::url() const {
  return fmt::format("http://127.0.0.1:{}", impl_->porta);
}

std::vector<PedidoAoProxy> ProxyConnectFalso::pedidos() const {
  std::lock_guard lk(impl_->mu);
  return impl_->registro;
}

// Applies to requests whose headers are complete after this call; open tunnels carry on. Zero goes
// back to forwarding.
void ProxyConnectFalso::recusarCom(int status) {
  std::lock_guard lk(impl_->mu);
  impl_->status = status;
}

}  // namespace zelto::teste
