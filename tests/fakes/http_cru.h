#pragma once
// A raw HTTP/1.1 exchange on 127.0.0.1: the request written exactly as given (hostile ones
// included), the answer read to the connection's end and split into status, fields and body.
// Header only; any thread.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zelto::teste {

struct RespostaHttp {
  int status = 0;
  std::map<std::string, std::string> campos;  // names lower-cased
  std::string corpo;
  std::string campo(const std::string& n) const {
    auto it = campos.find(n);
    return it == campos.end() ? std::string() : it->second;
  }
};

// One request written as it stands, the answer read to the connection's end.
inline RespostaHttp pedirCru(int porta, const std::string& texto) {
  RespostaHttp r;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(porta));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return r;
  }
  (void)!::send(fd, texto.data(), texto.size(), MSG_NOSIGNAL);
  std::string tudo;
  char b[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    tudo.append(b, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto fim = tudo.find("\r\n\r\n");
  if (fim == std::string::npos || tudo.size() < 12) return r;
  r.status = std::stoi(tudo.substr(9, 3));
  std::string_view cab(tudo.data(), fim);
  cab.remove_prefix(std::min(cab.size(), cab.find("\r\n") + 2));
  while (!cab.empty()) {
    const auto l = cab.substr(0, cab.find("\r\n"));
    const auto dois = l.find(':');
    std::string nome(l.substr(0, dois));
    for (char& c : nome) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.campos[nome] = std::string(l.substr(dois + 2));
    cab.remove_prefix(std::min(cab.size(), l.size() + 2));
  }
  r.corpo = tudo.substr(fim + 4);
  return r;
}

}  // namespace zelto::teste
