/*
 * Breaks http, https, ws and wss addresses into a UrlAlvo, chooses the proxy for one from the
 * environment, and refuses plain-text addresses beyond loopback. analisarUrl comes first: it
 * lower-cases scheme and host, strips the brackets of IPv6 literals and fills in the port, and the
 * matching in escolherProxy and the formatting methods rely on that form. IP literals go through
 * lerIp, so the loopback, CIDR and no_proxy tests all compare the same 16 bytes. No state is kept
 * between calls.
 */
#include "rede/url.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>
#include <vector>

#include <arpa/inet.h>
#include <fmt/format.h>

#include "base/formato.h"

namespace zelto::rede {
namespace {

// An IP in its 16-byte form; IPv4 addresses are kept IPv4-mapped so both families compare alike.
using Ip = std::array<unsigned char, 16>;

std::optional<Ip> lerIp(std::string_view texto) {
  if (texto.empty() || texto.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(texto);
  Ip ip{};
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    ip[10] = 0xff;
    ip[11] = 0xff;
    std::memcpy(ip.data() + 12, v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

bool ehMapeadoV4(const Ip& ip) {
  static constexpr unsigned char kPrefixo[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.data(), kPrefixo, 12) == 0;
}

bool ehLoopback(const Ip& ip) {
  if (ehMapeadoV4(ip)) return ip[12] == 127;
  static constexpr Ip kUm = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == kUm;
}

struct Cidr {
  Ip rede{};
  int bits = 0;  // over the 16-byte form
  bool contem(const Ip& ip) const {
    for (int i = 0; i < bits; ++i) {
      const int byte = i / 8;
      const int mascara = 0x80 >> (i % 8);
      if ((ip[byte] & mascara) != (rede[byte] & mascara)) return false;
    }
    return true;
  }
};

std::optional<Cidr> lerCidr(std::string_view texto) {
  const auto barra = texto.find('/');
  if (barra == std::string_view::npos) return std::nullopt;
  const auto ip = lerIp(texto.substr(0, barra));
  const std::string_view digitos = texto.substr(barra + 1);
  // Three digits at most keep bits at 999 or less, so the sum below cannot overflow before the
  // range check.
  if (!ip || digitos.empty() || digitos.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : digitos) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  const bool v4 = texto.substr(0, barra).find(':') == std::string_view::npos;
  if (bits > (v4 ? 32 : 128)) return std::nullopt;
  return Cidr{*ip, v4 ? bits + 96 : bits};
}

// Go's net.SplitHostPort: "host:port" or "[v6]:port"; nullopt when there is no port part.
std::optional<std::pair<std::string_view, std::string_view>> separarHostPorta(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    const auto fim = s.find(']');
    if (fim == std::string_view::npos || fim + 1 >= s.size() || s[fim + 1] != ':') {
      return std::nullopt;
    }
    return std::pair{s.substr(1, fim - 1), s.substr(fim + 2)};
  }
  const auto dois = s.find(':');
  // More than one colon without brackets is a bare IPv6 literal, such as fe80::1; the caller then
  // takes the whole text as the host.
  if (dois == std::string_view::npos || s.find(':', dois + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{s.substr(0, dois), s.substr(dois + 1)};
}

// strchr also finds the terminating NUL, so a NUL passes here; analisarUrl has refused control
// characters before it asks. A colon is not accepted, which hostPorta depends on.
bool caractereDeHost(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::strchr("-._~%!$&'()*+,;=", c) != nullptr;
}

bool excluidoPorNoProxy(const UrlAlvo& url, std::string_view noProxy) {
  const std::string porta = std::to_string(url.porta);
  // Empty for a host name, which therefore matches no IP or CIDR entry: names are not resolved for
  // this.
  const auto ip = lerIp(url.host);
  std::string_view resto = noProxy;
  while (!resto.empty()) {
    const auto virgula = resto.find(',');
    // Lower-cased because url.host already is. The views taken below point into this string and
    // last only for this turn of the loop.
    const std::string entrada = minusculas(aparar(resto.substr(0, virgula)));
    resto = virgula == std::string_view::npos ? std::string_view{} : resto.substr(virgula + 1);
    if (entrada.empty()) continue;
    if (entrada == "*") return true;
    if (const auto cidr = lerCidr(entrada)) {
      if (ip && cidr->contem(*ip)) return true;
      continue;
    }
    std::string_view host = entrada;
    std::string_view portaEntrada;
    if (const auto hp = separarHostPorta(entrada)) {
      if (hp->first.empty()) continue;
      host = hp->first;
      portaEntrada = hp->second;
    }
    const bool portaServe = portaEntrada.empty() || portaEntrada == porta;
    if (const auto ipEntrada = lerIp(host)) {
      if (ip && *ip == *ipEntrada && portaServe) return true;
      continue;
    }
    if (host.empty()) continue;
    // "*.example.com" becomes ".example.com", subdomains only. At least the dot remains, so
    // front() below has a character to read.
    if (host.starts_with("*.")) host.remove_prefix(1);
    // Built by appending: GCC 12 at -O3 sees an impossible length in an insert at the front.
    const bool tambemODominio = host.front() != '.';
    // The leading dot keeps the match on a label boundary: "example.com" is tested as
    // ".example.com", which a.example.com ends with and notexample.com does not. The bare domain
    // is compared separately, without the dot.
    std::string dominio = tambemODominio ? std::string(".").append(host) : std::string(host);
    const bool casa = url.host.ends_with(dominio) ||
                      (tambemODominio && std::string_view(url.host) == dominio.substr(1));
    if (casa && portaServe) return true;
  }
  return false;
}

std::string comEsquema(std::string_view proxy) {
  const auto sep = proxy.find("://");
  if (sep != std::string_view::npos) {
    const std::string esquema = minusculas(proxy.substr(0, sep));
    if (esquema == "http" || esquema == "https" || esquema == "socks5" || esquema == "socks5h") {
      return std::string(proxy);
    }
  }
  return "http://" + std::string(proxy);
}

std::string primeiroDefinido(const Variaveis& variaveis, const char* a, const char* b) {
  for (const char* nome : {a, b}) {
    if (auto v = variaveis.ler(nome)) return *v;
  }
  return {};
}

}  // namespace

std::string UrlAlvo::hostPorta() const {
  // A colon in the host can only come from an IPv6 literal, since analisarUrl admits none in a
  // name.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, porta);
  return fmt::format("{}:{}", host, porta);
}

std::string UrlAlvo::cabecalhoHost() const {
  const bool v6 = host.find(':') != std::string::npos;
  const std::string h = v6 ? "[" + host + "]" : host;
  return portaExplicita ? fmt::format("{}:{}", h, porta) : h;
}

// The TLS opening uses this to check the certificate against an IP or against a name; only a name
// is sent as SNI.
bool UrlAlvo::hostEhIp() const { return lerIp(host).has_value(); }

Resultado<UrlAlvo> analisarUrl(std::string_view texto) {
  auto invalido = [&](std::string_view motivo) {
    return falha(fmt::format("endereco invalido: {}", motivo), Tipo::Invalido);
  };
  if (texto.empty()) return invalido("vazio");
  if (texto.size() > 8192) return invalido("longo demais");
  for (char c : texto) {
    const auto u = static_cast<unsigned char>(c);
    // Done before any splitting, so no CR or LF can reach the request line or the Host header
    // through the parts. The unsigned copy keeps bytes from 0x80 up from looking negative.
    if (u <= 0x20 || u == 0x7f) return invalido("contem espaco ou caractere de controle");
  }
  const auto sep = texto.find("://");
  if (sep == std::string_view::npos) return invalido("sem esquema");
  UrlAlvo url;
  url.esquema = minusculas(texto.substr(0, sep));
  std::uint16_t padrao = 0;
  if (url.esquema == "http" || url.esquema == "ws") {
    padrao = 80;
  } else if (url.esquema == "https" || url.esquema == "wss") {
    padrao = 443;
  } else {
    return invalido(fmt::format("esquema nao suportado \"{}\"", url.esquema));
  }

  std::string_view resto = texto.substr(sep + 3);
  // The authority is cut off first, so an "@" or ":" in the path or query is not mistaken for user
  // info or a port.
  const auto fimAutoridade = resto.find_first_of("/?#");
  std::string_view autoridade = resto.substr(0, fimAutoridade);
  std::string_view caminho =
      fimAutoridade == std::string_view::npos ? std::string_view{} : resto.substr(fimAutoridade);
  if (const auto cerquilha = caminho.find('#'); cerquilha != std::string_view::npos) {
    caminho = caminho.substr(0, cerquilha);
  }
  url.alvo = caminho.empty() || caminho.front() != '/' ? std::string("/").append(caminho)
                                                       : std::string(caminho);

  // The last "@" separates, so a user info that itself contains "@" stays whole.
  if (const auto arroba = autoridade.rfind('@'); arroba != std::string_view::npos) {
    url.usuario = std::string(autoridade.substr(0, arroba));
    autoridade = autoridade.substr(arroba + 1);
  }
  std::string_view host;
  std::string_view porta;
  bool temPorta = false;
  if (!autoridade.empty() && autoridade.front() == '[') {
    const auto fim = autoridade.find(']');
    if (fim == std::string_view::npos) return invalido("colchete sem par no host");
    host = autoridade.substr(1, fim - 1);
    const std::string_view depois = autoridade.substr(fim + 1);
    if (!depois.empty()) {
      if (depois.front() != ':') return invalido("lixo depois do host");
      porta = depois.substr(1);
      temPorta = true;
    }
    // inet_pton takes no zone, so fe80::1%eth0 is checked as fe80::1; the host keeps its zone.
    const auto zona = host.find('%');
    if (!lerIp(host.substr(0, zona))) return invalido("IPv6 invalido");
  } else {
    // An IPv6 literal without brackets fails below: "::1" leaves ":" as the host, which
    // caractereDeHost refuses.
    const auto dois = autoridade.rfind(':');
    host = autoridade.substr(0, dois);
    if (dois != std::string_view::npos) {
      porta = autoridade.substr(dois + 1);
      temPorta = true;
    }
    for (char c : host) {
      if (!caractereDeHost(c)) return invalido("caractere invalido no host");
    }
  }
  if (host.empty()) return invalido("sem host");
  url.host = minusculas(host);
  url.porta = padrao;
  if (temPorta && !porta.empty()) {
    // Five digits bound n at 99999, so it cannot overflow before the range check.
    if (porta.size() > 5) return invalido("porta invalida");
    unsigned n = 0;
    for (char c : porta) {
      if (c < '0' || c > '9') return invalido("porta invalida");
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n == 0 || n > 65535) return invalido("porta invalida");
    url.porta = static_cast<std::uint16_t>(n);
    url.portaExplicita = true;
  }
  return url;
}

AmbienteProxy lerAmbienteProxy(const Variaveis& variaveis) {
  AmbienteProxy a;
  a.httpProxy = primeiroDefinido(variaveis, "HTTP_PROXY", "http_proxy");
  a.httpsProxy = primeiroDefinido(variaveis, "HTTPS_PROXY", "https_proxy");
  a.noProxy = primeiroDefinido(variaveis, "NO_PROXY", "no_proxy");
  return a;
}

std::string escolherProxy(const UrlAlvo& url, const AmbienteProxy& ambiente) {
  // Loopback is settled before any variable is looked at, so no setting can send it through a
  // proxy.
  if (url.host == "localhost") return {};
  if (const auto ip = lerIp(url.host); ip && ehLoopback(*ip)) return {};
  // Neither variable stands in for the other: with only HTTP_PROXY set, an https address goes
  // direct.
  const std::string& proxy = url.seguro() ? ambiente.httpsProxy : ambiente.httpProxy;
  if (aparar(proxy).empty()) return {};
  if (excluidoPorNoProxy(url, ambiente.noProxy)) return {};
  return comEsquema(aparar(proxy));
}

bool hostDeLoopback(std::string_view host) {
  // Lower-cases for itself, as callers may pass a host that did not come from analisarUrl.
  if (minusculas(host) == "localhost") return true;
  const auto ip = lerIp(host);
  return ip && ehLoopback(*ip);
}

Resultado<> exigirCifraForaDoLoopback(std::string_view url) {
  auto alvo = analisarUrl(url);
  if (!alvo) return falha(alvo.error());
  if (alvo->seguro() || hostDeLoopback(alvo->host)) return {};
  // Only http and ws get this far, so the two-way choice of the suggested scheme covers both.
  return falha(fmt::format("endereco sem TLS fora do loopback recusado: {} ({}:// so vale para "
                           "127.0.0.0/8, [::1] e localhost; use {}://)",
                           aspas(url), alvo->esquema, alvo->esquema == "ws" ? "wss" : "https"),
               Tipo::Recusado);
}

}  // namespace zelto::rede
