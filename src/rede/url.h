#pragma once
// Network addresses as the clients need them: the parts of an http(s)/ws(s) address, and which
// proxy, if any, the usual environment variables choose for it. Pure functions; any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/erro.h"
#include "base/variaveis.h"

namespace zelto::rede {

struct UrlAlvo {
  std::string esquema{};        // lower case: "http", "https", "ws" or "wss"
  std::string usuario{};        // user info before "@", still percent-encoded; empty when absent
  std::string host{};           // lower case, without the brackets of an IPv6 literal
  std::uint16_t porta = 0;      // the explicit port, or the scheme's default
  bool portaExplicita = false;  // the address named a port
  std::string alvo{};           // path and query ("/" when the address has none); no fragment

  bool seguro() const { return esquema == "https" || esquema == "wss"; }
  // "host:porta", with brackets around an IPv6 literal (the CONNECT target).
  std::string hostPorta() const;
  // The Host header: the host, plus ":porta" only when the address named a port.
  std::string cabecalhoHost() const;
  bool hostEhIp() const;
};

// Accepts absolute http, https, ws and wss addresses. Invalido for anything else: another scheme,
// no host, a bad port, blanks or control characters.
[[nodiscard]] Resultado<UrlAlvo> analisarUrl(std::string_view texto);

// True for "localhost" and for IP literals in 127.0.0.0/8 or ::1, judged on the host as written,
// before any name lookup.
bool hostDeLoopback(std::string_view host);

// Plain-text schemes (http, ws) carry the pairing code and the device's signatures in the clear,
// so they are accepted only towards loopback. Recusado, naming the address, otherwise; Invalido
// when the address does not parse.
[[nodiscard]] Resultado<> exigirCifraForaDoLoopback(std::string_view url);

// The proxy variables of the environment. The upper-case name wins over the lower-case one when
// both are set and not empty.
struct AmbienteProxy {
  std::string httpProxy{};   // HTTP_PROXY, http_proxy
  std::string httpsProxy{};  // HTTPS_PROXY, https_proxy
  std::string noProxy{};     // NO_PROXY, no_proxy
};
AmbienteProxy lerAmbienteProxy(const Variaveis& variaveis);

// The proxy address for a request to `url`, or "" for a direct connection. http and ws use the
// HTTP proxy, https and wss the HTTPS one. "localhost" and loopback IP literals are never proxied.
// no_proxy is a comma list of "*", IPs, CIDR blocks and domain names, each optionally with ":port";
// "example.com" covers the domain and its subdomains, ".example.com" only the subdomains. A proxy
// value without a scheme gets "http://".
std::string escolherProxy(const UrlAlvo& url, const AmbienteProxy& ambiente);

}  // namespace zelto::rede
