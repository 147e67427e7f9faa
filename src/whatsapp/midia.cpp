#include "whatsapp/midia.h"

#include <cstring>
#include <memory>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/base64.h"
#include "base/formato.h"
#include "rede/raizes.h"
#include "rede/url.h"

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
  if (std::memcmp(a, zero, 15) == 0 && (a[15] == 0 || a[15] == 1)) return true;  // ::, ::1
  if ((a[0] & 0xfe) == 0xfc) return true;                                        // fc00::/7
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;                        // fe80::/10
  return a[0] == 0xff;  // multicast, ff01:: and ff02:: included
}

// Go's net.SplitHostPort, for the forms a dialled address takes.
Resultado<std::pair<std::string, std::string>> separarHostPorta(std::string_view s) {
  const auto dois = s.rfind(':');
  if (dois == std::string_view::npos) {
    return falha(fmt::format("address {}: missing port in address", s), Tipo::Invalido);
  }
  std::string_view host = s.substr(0, dois);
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

struct Transferencia {
  const OpcoesHttpWa* o = nullptr;
  std::string corpo;
  bool cortado = false;
  std::optional<Erro> recusa;
};

std::size_t aoCorpo(char* dados, std::size_t tam, std::size_t n, void* p) {
  auto* t = static_cast<Transferencia*>(p);
  const std::size_t total = tam * n;
  const std::size_t max = t->o->maxBytes;
  if (max != 0 && t->corpo.size() + total > max) {
    // Cut at the cap: the rest is never read, and the transfer ends here without error.
    t->corpo.append(dados, max - t->corpo.size());
    t->cortado = true;
    return 0;
  }
  t->corpo.append(dados, total);
  return total;
}

std::string textoDiscado(const sockaddr* a) {
  char texto[INET6_ADDRSTRLEN] = {};
  if (a->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(a);
    inet_ntop(AF_INET, &v4->sin_addr, texto, sizeof texto);
    return fmt::format("{}:{}", texto, ntohs(v4->sin_port));
  }
  if (a->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a);
    inet_ntop(AF_INET6, &v6->sin6_addr, texto, sizeof texto);
    return fmt::format("[{}]:{}", texto, ntohs(v6->sin6_port));
  }
  return "endereco desconhecido";
}

curl_socket_t abrirSocket(void* p, curlsocktype proposito, curl_sockaddr* endereco) {
  auto* t = static_cast<Transferencia*>(p);
  if (proposito == CURLSOCKTYPE_IPCXN && t->o->guarda) {
    auto r = t->o->guarda(textoDiscado(&endereco->addr));
    if (!r) {
      if (!t->recusa) t->recusa = Erro(r.error().mensagem(), Tipo::Recusado);
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(endereco->family, endereco->socktype | SOCK_CLOEXEC, endereco->protocol);
}

std::string metodoGo(const std::string& m) {
  if (m.empty()) return "Get";
  std::string s = m;
  for (std::size_t i = 1; i < s.size(); ++i) s[i] = static_cast<char>(std::tolower(s[i]));
  return s;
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
    const OpcoesHttpWa& o, const std::string& metodo, const std::string& url,
    const std::vector<std::pair<std::string, std::string>>& cabecalhos,
    const std::optional<std::string>& corpo) {
  auto erro = [&](Erro causa) {
    return falha(fmt::format("{} {}", metodoGo(metodo), aspas(url)), std::move(causa));
  };
  auto alvo = rede::analisarUrl(url);
  if (!alvo) return erro(alvo.error());
  if (alvo->esquema != "http" && alvo->esquema != "https") {
    return erro(
        Erro(fmt::format("unsupported protocol scheme {}", aspas(alvo->esquema)), Tipo::Invalido));
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> e(curl_easy_init(), curl_easy_cleanup);
  if (!e) return erro(Erro("curl_easy_init falhou"));
  CURL* h = e.get();
  Transferencia t;
  t.o = &o;
  char erroCurl[CURL_ERROR_SIZE] = {};
  const std::string proxy =
      o.semProxy ? std::string() : rede::escolherProxy(*alvo, rede::lerAmbienteProxy());

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> lista(nullptr, curl_slist_free_all);
  auto acrescentar = [&](const std::string& linha) {
    if (curl_slist* nova = curl_slist_append(lista.get(), linha.c_str())) {
      (void)lista.release();
      lista.reset(nova);
    }
  };
  for (const auto& [n, v] : cabecalhos) acrescentar(n + ": " + v);
  acrescentar("Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> resolver(nullptr,
                                                                       curl_slist_free_all);
  for (const auto& r : o.resolver) {
    if (curl_slist* nova = curl_slist_append(resolver.get(), r.c_str())) {
      (void)resolver.release();
      resolver.reset(nova);
    }
  }

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, o.maxRedirecionamentos >= 0 ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, o.maxRedirecionamentos);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, erroCurl);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, aoCorpo);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, abrirSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  rede::usarRaizesNoCurl(h);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(o.limite.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.limiteConexao.count()));
  if (resolver) curl_easy_setopt(h, CURLOPT_RESOLVE, resolver.get());
  if (corpo) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, corpo->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(corpo->size()));
    if (metodo != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, metodo.c_str());
  } else if (metodo != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, metodo.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, lista.get());

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.cortado)) {
    if (t.recusa) return erro(*t.recusa);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return erro(Erro(fmt::format("tempo limite esgotado: {}", erroCurl), Tipo::Temporario));
    }
    if (rc == CURLE_TOO_MANY_REDIRECTS) {
      return erro(Erro(fmt::format("parou apos {} redirecionamentos", o.maxRedirecionamentos)));
    }
    const Tipo tipo = rc == CURLE_URL_MALFORMAT ? Tipo::Invalido : Tipo::Temporario;
    return erro(Erro(*erroCurl != '\0' ? erroCurl : curl_easy_strerror(rc), tipo));
  }
  RespostaHttpWa r;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  char* tipo = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &tipo) == CURLE_OK && tipo != nullptr) {
    r.tipoConteudo = tipo;
  }
  r.corpo = std::move(t.corpo);
  return r;
}

Resultado<Midia> bytesDaMidia(std::string_view origem, const OpcoesHttpWa& http) {
  if (origem.starts_with("data:")) {
    const auto virgula = origem.find(',');
    if (virgula == std::string_view::npos) return falha("data URI sem virgula", Tipo::Invalido);
    std::string_view tipo = origem.substr(5, virgula - 5);
    if (tipo.ends_with(";base64")) tipo.remove_suffix(7);
    auto bytes = decodificarBase64(origem.substr(virgula + 1));
    if (!bytes) return std::unexpected(bytes.error());
    return Midia{std::move(*bytes), std::string(tipo)};
  }
  if (origem.starts_with("http://") || origem.starts_with("https://")) {
    auto r = trocarHttp(http, "GET", std::string(origem), {}, std::nullopt);
    if (!r) return std::unexpected(r.error());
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
