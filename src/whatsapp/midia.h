#pragma once
// Media bytes for outgoing messages (a data: URI, plain Base64, or a web address fetched with the
// media client's settings), the address guard that keeps those fetches off internal networks,
// and the settings of the two kinds of exchange WhatsApp makes through the agent's HTTP client:
// media fetches and event webhook notices. Any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/erro.h"

namespace zelto::rede {
class ClienteHttp;
}  // namespace zelto::rede

namespace zelto::whatsapp {

// Judges the address actually dialled ("1.2.3.4:443", "[::1]:80"): refuses loopback, private,
// link-local, unspecified and multicast addresses with "destino interno recusado: <ip>" (an
// IPv4-mapped IPv6 address is judged by its IPv4 address), a host that is not an IP address with
// "endereco ilegivel: <address>". Everything else, shared address space included, passes.
[[nodiscard]] Resultado<> guardarDestino(std::string_view discado);

struct OpcoesHttpWa {
  std::chrono::milliseconds limite{std::chrono::seconds(60)};  // whole exchange, redirects too
  std::chrono::milliseconds limiteConexao{std::chrono::seconds(15)};  // each connection
  long maxRedirecionamentos = 10;
  // The body is cut at this length without error. 0: no cut.
  std::size_t maxBytes = 0;
  // True: direct connection whatever the environment says; false: the environment's proxy.
  bool semProxy = true;
  // Runs on every connection attempt, redirects included, on the address dialled; an error
  // refuses the connection before any byte is sent.
  std::function<Resultado<>(std::string_view discado)> guarda;
  // curl "host:port:address" entries that replace name resolution (tests).
  std::vector<std::string> resolver;
};

struct RespostaHttpWa {
  long status = 0;
  std::string tipoConteudo;  // the final answer's Content-Type as sent; empty when absent
  std::string corpo;
};

// One exchange through `http` with these settings; every status is a success. Errors read
// `Get "URL": cause`; a guard refusal carries the guard's text and Tipo::Recusado, a time-out
// Tipo::Temporario. Blocks.
[[nodiscard]] Resultado<RespostaHttpWa> trocarHttp(
    rede::ClienteHttp& http, const OpcoesHttpWa& o, const std::string& metodo,
    const std::string& url, const std::vector<std::pair<std::string, std::string>>& cabecalhos,
    const std::optional<std::string>& corpo);

// The media fetch client's settings: no proxy, 60 s whole, 15 s per connection, 10 redirects,
// 64 MiB cut, the address guard.
OpcoesHttpWa opcoesClienteMidia();

struct Midia {
  std::string bytes;
  std::string mime;  // as declared by the source; empty when it declares none
};

// "data:" URIs (the part after the first comma decoded as Base64 whatever the URI says),
// "http://" and "https://" addresses fetched through `http` with settings `o`, anything else as
// plain Base64. Error texts: "data URI sem virgula", "baixar midia: HTTP %d", the Base64
// decoder's or the exchange's.
[[nodiscard]] Resultado<Midia> bytesDaMidia(std::string_view origem, rede::ClienteHttp& http,
                                            const OpcoesHttpWa& o);

// WHATWG MIME sniffing of the first 512 bytes for a resource without a declared type:
// "application/octet-stream" when no signature matches.
std::string farejarMime(std::string_view bytes);

}  // namespace zelto::whatsapp
