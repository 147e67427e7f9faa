/*
 * Turns a media source into bytes plus a declared type, and decides which network addresses a
 * fetch may reach. `bytesDaMidia` picks the form by prefix and sends web addresses through
 * `trocarHttp`, which copies the settings into a request for the HTTP client. `opcoesClienteMidia`
 * puts `guardarDestino` into those settings, so the check applies to the address dialled and not
 * to the text of the URL.
 */
#include "whatsapp/midia.h"

#include <cstring>

#include <arpa/inet.h>
#include <fmt/format.h>

#include "base/base64.h"
#include "base/formato.h"
#include "rede/http.h"

namespace zelto::whatsapp {

namespace {

constexpr std::size_t kMaxMidiaWeb = 64u << 20;

bool internoV4(const unsigned char* a) {
  return a[0] == 127 ||                                       // loopback
         a[0] == 10 ||                                        // private
         (a[0] == 172 && (a[1] & 0xf0) == 16) ||              // private
         (a[0] == 192 && a[1] == 168) ||                      // private
         (a[0] == 169 && a[1] == 254) ||                      // link-local
         (a[0] & 0xf0) == 224 ||                              // multicast, 224.0.0.0/24 included
         (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0);  // unspecified
}

bool internoV6(const unsigned char* a) {
  static const unsigned char zero[16] = {};
  // Fifteen zero bytes are compared and the last is judged apart, so one test covers both
  // addresses while ::2 does not match.
  if (std::memcmp(a, zero, 15) == 0 && (a[15] == 0 || a[15] == 1)) return true;  // ::, ::1
  if ((a[0] & 0xfe) == 0xfc) return true;                                        // fc00::/7
  // The /10 prefix ends inside the second byte: febf:: gives 0xbf & 0xc0 = 0x80 and matches,
  // fec0:: gives 0xc0 and does not.
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;                        // fe80::/10
  return a[0] == 0xff;  // multicast, ff01:: and ff02:: included
}

// Go's net.SplitHostPort, for the forms a dialled address takes.
Resultado<std::pair<std::string, std::string>> separarHostPorta(std::string_view s) {
  // The last colon divides host and port, since an IPv6 host has colons of its own: "[::1]:80"
  // gives "::1" and "80". Without brackets, "::1:80" leaves a colon in the host and is an error.
  const auto dois = s.rfind(':');
  if (dois == std::string_view::npos) {
    return falha(fmt::format("address {}: missing port in address", s), Tipo::Invalido);
  }
  std::string_view host = s.substr(0, dois);
  // `front()` needs a non-empty host. ":80" therefore passes through with an empty one, which
  // `guardarDestino` then refuses as unreadable.
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') {
      return falha(fmt::format("address {}: missing ']' in address", s), Tipo::Invalido);
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return falha(fmt::format("address {}: too many colons in address", s), Tipo::Invalido);
  }
  return std::pair{std::string(host), std::string(s.substr(dois + 1))};
}

}  // namespace

Resultado<> guardarDestino(std::string_view discado) {
  auto hp = separarHostPorta(discado);
  if (!hp) return std::unexpected(hp.error());
  const std::string& host = hp->first;
  unsigned char a[16];
  if (inet_pton(AF_INET, host.c_str(), a) == 1) {
    if (internoV4(a)) return falha("destino interno recusado: " + host, Tipo::Recusado);
    return {};
  }
  if (inet_pton(AF_INET6, host.c_str(), a) == 1) {
    static const unsigned char mapeado[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const bool interno = std::memcmp(a, mapeado, 12) == 0 ? internoV4(a + 12) : internoV6(a);
    if (interno) return falha("destino interno recusado: " + host, Tipo::Recusado);
    return {};
  }
  return falha(fmt::format("endereco ilegivel: {}", discado), Tipo::Recusado);
}

OpcoesHttpWa opcoesClienteMidia() {
  OpcoesHttpWa o;
  o.maxBytes = kMaxMidiaWeb;
  o.semProxy = true;
  o.guarda = guardarDestino;
  return o;
}

Resultado<RespostaHttpWa> trocarHttp(
    rede::ClienteHttp& http, const OpcoesHttpWa& o, const std::string& metodo,
    const std::string& url, const std::vector<std::pair<std::string, std::string>>& cabecalhos,
    const std::optional<std::string>& corpo) {
  rede::PedidoHttp p;
  p.metodo = metodo;
  p.url = url;
  p.cabecalhos = cabecalhos;
  p.corpo = corpo;
  p.limite = o.limite;
  p.limiteConexao = o.limiteConexao;
  p.maxRedirecionamentos = o.maxRedirecionamentos;
  p.limiteCorpo = o.maxBytes;
  p.cortarCorpo = true;
  if (o.semProxy) p.proxy = "";
  p.guardaEndereco = o.guarda;
  p.resolver = o.resolver;
  auto r = http.pedir(p);
  if (!r) return std::unexpected(r.error());
  return RespostaHttpWa{r->status, r->cabecalho("content-type").value_or(""), std::move(r->corpo)};
}

Resultado<Midia> bytesDaMidia(std::string_view origem, rede::ClienteHttp& http,
                              const OpcoesHttpWa& o) {
  if (origem.starts_with("data:")) {
    const auto virgula = origem.find(',');
    if (virgula == std::string_view::npos) return falha("data URI sem virgula", Tipo::Invalido);
    // For "data:image/png;base64,AAAA" the comma is at 21, so 16 characters are taken from
    // position 5 and dropping the 7 of ";base64" leaves "image/png".
    std::string_view tipo = origem.substr(5, virgula - 5);
    if (tipo.ends_with(";base64")) tipo.remove_suffix(7);
    auto bytes = decodificarBase64(origem.substr(virgula + 1));
    if (!bytes) return std::unexpected(bytes.error());
    return Midia{std::move(*bytes), std::string(tipo)};
  }
  if (origem.starts_with("http://") || origem.starts_with("https://")) {
    auto r = trocarHttp(http, o, "GET", std::string(origem), {}, std::nullopt);
    if (!r) return std::unexpected(r.error());
    // `trocarHttp` reports every status as a success, so without this test an error page would be
    // returned as the media.
    if (r->status >= 300) {
      return falha(fmt::format("baixar midia: HTTP {}", r->status), Tipo::Invalido);
    }
    return Midia{std::move(r->corpo), std::move(r->tipoConteudo)};
  }
  auto bytes = decodificarBase64(origem);
  if (!bytes) return std::unexpected(bytes.error());
  return Midia{std::move(*bytes), {}};
}

}  // namespace zelto::whatsapp
