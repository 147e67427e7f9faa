#include "rede/http.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <memory>
#include <mutex>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/formato.h"
#include "base/relogio.h"
#include "rede/raizes.h"
#include "rede/url.h"

namespace zelto::rede {
namespace {

bool temCabecalho(const Cabecalhos& cabecalhos, std::string_view nome) {
  return std::any_of(cabecalhos.begin(), cabecalhos.end(),
                     [&](const auto& c) { return igualSemCaixa(c.first, nome); });
}

std::string_view aparar(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Go names the operation of a failed request after its method: "Get", "Post".
std::string operacao(std::string_view metodo) {
  std::string op(metodo.empty() ? "GET" : metodo);
  for (std::size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

std::unexpected<Erro> falhaDaRequisicao(std::string_view metodo, std::string_view url, Erro causa) {
  return falha(fmt::format("{} \"{}\"", operacao(metodo), url), std::move(causa));
}

bool ehRedirecionamento(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The state of one hop of the exchange, shared with curl's callbacks.
struct Salto {
  CURL* easy = nullptr;
  const PedidoHttp* pedido = nullptr;
  const std::function<bool(std::string_view)>* receber = nullptr;
  long status = 0;
  bool cabecalhosCompletos = false;  // the headers of a final (non-1xx) answer arrived
  bool seguir = false;               // that answer is a redirect we are going to follow
  Cabecalhos cabecalhos;
  std::string corpo;
  std::size_t recebidos = 0;
  std::optional<Erro> motivo;  // why one of our callbacks stopped the transfer
  bool cortado = false;        // the body passed limiteCorpo; corpo holds its first bytes

  std::optional<std::string> localizacao() const {
    for (const auto& [nome, valor] : cabecalhos) {
      if (igualSemCaixa(nome, "location")) return valor;
    }
    return std::nullopt;
  }
};

std::size_t aoCabecalho(char* dados, std::size_t tam, std::size_t n, void* p) {
  auto* s = static_cast<Salto*>(p);
  const std::size_t total = tam * n;
  try {
    std::string_view linha(dados, total);
    while (!linha.empty() && (linha.back() == '\n' || linha.back() == '\r')) linha.remove_suffix(1);
    if (linha.starts_with("HTTP/")) {
      s->cabecalhos.clear();
      s->cabecalhosCompletos = false;
      s->seguir = false;
      s->status = 0;
      const auto espaco = linha.find(' ');
      if (espaco != std::string_view::npos) {
        for (char c : linha.substr(espaco + 1, 3)) {
          if (c < '0' || c > '9') break;
          s->status = s->status * 10 + (c - '0');
        }
      }
    } else if (linha.empty()) {
      if (s->status >= 200 && !s->cabecalhosCompletos) {
        s->cabecalhosCompletos = true;
        s->seguir = s->pedido->maxRedirecionamentos >= 0 && ehRedirecionamento(s->status) &&
                    s->localizacao().has_value();
      }
    } else if ((linha.front() == ' ' || linha.front() == '\t') && !s->cabecalhos.empty()) {
      auto& valor = s->cabecalhos.back().second;
      valor += ' ';
      valor += aparar(linha);
    } else if (const auto dois = linha.find(':'); dois != std::string_view::npos) {
      s->cabecalhos.emplace_back(std::string(linha.substr(0, dois)),
                                 std::string(aparar(linha.substr(dois + 1))));
    }
    return total;
  } catch (...) {
    s->motivo = Erro("falha ao guardar os cabecalhos da resposta");
    return 0;
  }
}

std::size_t aoCorpo(char* dados, std::size_t tam, std::size_t n, void* p) {
  auto* s = static_cast<Salto*>(p);
  const std::size_t total = tam * n;
  try {
    if (s->seguir) return total;  // the body of a redirect we follow is dropped, as Go does
    s->recebidos += total;
    const std::size_t limite = s->pedido->limiteCorpo;
    if (limite != 0 && s->recebidos > limite) {
      s->motivo = Erro(fmt::format("corpo da resposta passa de {} bytes", limite), Tipo::Invalido);
      if ((s->pedido->aceitarCorpoParcial || s->pedido->cortarCorpo) && s->receber == nullptr) {
        // The caller quotes what came: keep exactly the first `limite` bytes.
        s->corpo.append(dados, total - (s->recebidos - limite));
        s->cortado = true;
      }
      return 0;
    }
    if (s->receber != nullptr && s->status >= 200 && s->status < 300) {
      if (!(*s->receber)(std::string_view(dados, total))) {
        s->motivo = Erro("recebimento interrompido pelo destino", Tipo::Cancelado);
        return 0;
      }
      return total;
    }
    if (s->corpo.empty()) {
      // The announced length, taken once, spares the body's growth by doubling; a length past
      // the body limit (or a few MB without one) is not trusted that far.
      curl_off_t anunciado = -1;
      curl_easy_getinfo(s->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &anunciado);
      constexpr std::size_t kReservaMaxima = std::size_t{8} << 20;
      if (anunciado > 0) {
        s->corpo.reserve(std::min({static_cast<std::size_t>(anunciado),
                                   limite != 0 ? limite : kReservaMaxima, kReservaMaxima}));
      }
    }
    s->corpo.append(dados, total);
    return total;
  } catch (...) {
    s->motivo = Erro("falha ao guardar o corpo da resposta");
    return 0;
  }
}

curl_socket_t abrirSocket(void* p, curlsocktype proposito, curl_sockaddr* endereco) {
  auto* s = static_cast<Salto*>(p);
  if (proposito == CURLSOCKTYPE_IPCXN && s->pedido->guardaEndereco) {
    Resultado<> permitido;
    try {
      permitido = s->pedido->guardaEndereco(textoDoEndereco(&endereco->addr, endereco->addrlen));
    } catch (...) {
      permitido = falha("guarda de enderecos falhou", Tipo::Recusado);
    }
    if (!permitido) {
      if (!s->motivo) s->motivo = Erro(permitido.error().mensagem(), Tipo::Recusado);
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(endereco->family, endereco->socktype | SOCK_CLOEXEC, endereco->protocol);
}

struct LiberaEasy {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct LiberaLista {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct LiberaMulti {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct LiberaUrl {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Runs one transfer through a multi handle so that a stop request wakes the wait at once. The
// handle is left empty again for the next transfer.
CURLcode executar(CURLM* m, CURL* e, std::stop_token parada, bool& cancelado) {
  if (curl_multi_add_handle(m, e) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode resultado = CURLE_OK;
  {
    std::stop_callback acordar(parada, [m] { curl_multi_wakeup(m); });
    for (;;) {
      if (parada.stop_requested()) {
        cancelado = true;
        break;
      }
      int rodando = 0;
      if (curl_multi_perform(m, &rodando) != CURLM_OK) {
        resultado = CURLE_FAILED_INIT;
        break;
      }
      bool terminou = false;
      int restantes = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &restantes)) {
        if (msg->msg == CURLMSG_DONE) {
          resultado = msg->data.result;
          terminou = true;
        }
      }
      if (terminou || rodando == 0) break;
      if (curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        resultado = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  curl_multi_remove_handle(m, e);
  return resultado;
}

Erro erroDoCurl(CURLcode rc, const char* buffer, const PedidoHttp& pedido) {
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return Erro(fmt::format("tempo limite de {} esgotado", duracaoDeLimite(pedido.limite)),
                Tipo::Temporario);
  }
  Tipo tipo = Tipo::Outro;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      tipo = Tipo::Temporario;
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
      tipo = Tipo::Recusado;
      break;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      tipo = Tipo::Invalido;
      break;
    default:
      break;
  }
  const std::string texto = buffer != nullptr && *buffer != '\0' ? buffer : curl_easy_strerror(rc);
  return Erro(texto, tipo);
}

// The Location of a redirect resolved against the address that gave it, without fragment.
Resultado<std::string> resolverLocalizacao(const std::string& base, const std::string& rel) {
  std::unique_ptr<CURLU, LiberaUrl> u(curl_url());
  if (!u) return falha("sem memoria");
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, rel.c_str(), 0) != CURLUE_OK) {
    return falha(fmt::format("cabecalho Location ilegivel \"{}\"", rel), Tipo::Invalido);
  }
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  char* texto = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &texto, 0) != CURLUE_OK) {
    return falha(fmt::format("cabecalho Location ilegivel \"{}\"", rel), Tipo::Invalido);
  }
  std::string r(texto);
  curl_free(texto);
  return r;
}

// Go keeps credentials on a redirect only to the same host or one of its subdomains.
bool mesmoDominio(const std::string& origem, const std::string& destino) {
  return destino == origem || destino.ends_with("." + origem);
}

Resultado<> validarCabecalhos(const Cabecalhos& cabecalhos) {
  for (const auto& [nome, valor] : cabecalhos) {
    if (nome.empty()) return falha("cabecalho sem nome", Tipo::Invalido);
    for (char c : nome) {
      const auto u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u >= 0x7f || c == ':') {
        return falha(fmt::format("nome de cabecalho invalido \"{}\"", nome), Tipo::Invalido);
      }
    }
    for (char c : valor) {
      if (c == '\r' || c == '\n' || c == '\0') {
        return falha(fmt::format("valor invalido no cabecalho {}", nome), Tipo::Invalido);
      }
    }
  }
  return {};
}

// One hop's libcurl options: the address, our callbacks, TLS, proxy and limits.
void configurarTransporte(CURL* h, const PedidoHttp& pedido, const std::string& url,
                          const std::string& proxy, long limiteMs, Salto& salto, char* erroCurl) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");  // our choice, never curl's environment
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, erroCurl);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, aoCabecalho);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &salto);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, aoCorpo);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &salto);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, abrirSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &salto);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  if (limiteMs > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limiteMs);
  if (pedido.limiteConexao.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(pedido.limiteConexao.count()));
  }
  if (pedido.guardaEndereco) {
    // A kept connection was judged, if at all, for another request: a guarded one dials anew.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  }
}

void usarRaizes(CURL* h, const PedidoHttp& pedido, const RaizesConfiaveis& r) {
  if (!pedido.raizesPemParaTeste.empty()) {
    curl_blob raizesTeste{const_cast<char*>(pedido.raizesPemParaTeste.data()),
                          pedido.raizesPemParaTeste.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &raizesTeste);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    return;
  }
  // libcurl's built-in bundle would ignore SSL_CERT_FILE and SSL_CERT_DIR.
  curl_easy_setopt(h, CURLOPT_CAINFO, r.arquivo.empty() ? nullptr : r.arquivo.c_str());
  curl_easy_setopt(h, CURLOPT_CAPATH, r.diretorio.empty() ? nullptr : r.diretorio.c_str());
}

std::unique_ptr<curl_slist, LiberaLista> listaCurl(const std::vector<std::string>& linhas) {
  std::unique_ptr<curl_slist, LiberaLista> lista;
  for (const auto& linha : linhas) {
    if (curl_slist* nova = curl_slist_append(lista.get(), linha.c_str())) {
      (void)lista.release();
      lista.reset(nova);
    }
  }
  return lista;
}

// The method, body and headers of one hop; the returned list must outlive the transfer.
std::unique_ptr<curl_slist, LiberaLista> configurarMetodo(CURL* h, const std::string& metodo,
                                                          const std::string* corpo,
                                                          const Cabecalhos& cabecalhos) {
  std::vector<std::string> linhas;
  for (const auto& [nome, valor] : cabecalhos) {
    linhas.push_back(valor.empty() ? nome + ";" : nome + ": " + valor);
  }
  // curl adds these on its own; Go's client sends none of them.
  for (const char* extra : {"Expect", "Accept", "Content-Type"}) {
    if (!temCabecalho(cabecalhos, extra)) linhas.push_back(std::string(extra) + ":");
  }
  if (corpo != nullptr) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, corpo->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(corpo->size()));
    if (metodo != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, metodo.c_str());
  } else if (metodo == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (metodo == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (metodo == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, metodo.c_str());
  }
  auto lista = listaCurl(linhas);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, lista.get());
  return lista;
}

// Where an exchange stands between hops.
struct Troca {
  const PedidoHttp& pedido;
  const std::function<bool(std::string_view)>* receber;
  std::string metodo;
  std::string url;
  Cabecalhos cabecalhos;
  const std::string* corpo;
  Instante inicio;
  long redirecionamentos = 0;
};

Resultado<> validarPedido(const PedidoHttp& pedido, const std::string& metodo) {
  if (auto ok = validarCabecalhos(pedido.cabecalhos); !ok) return ok;
  for (char c : metodo) {
    if (!std::isalpha(static_cast<unsigned char>(c)))
      return falha("metodo invalido", Tipo::Invalido);
  }
  return {};
}

Resultado<UrlAlvo> validarSalto(const Troca& t) {
  auto alvo = analisarUrl(t.url);
  if (!alvo) return alvo;
  if (t.pedido.textoClaroSoNoLoopback) {
    if (auto ok = exigirCifraForaDoLoopback(t.url); !ok) return falha(ok.error());
  }
  if (alvo->esquema != "http" && alvo->esquema != "https") {
    return falha(fmt::format("esquema nao suportado \"{}\"", alvo->esquema), Tipo::Invalido);
  }
  return alvo;
}

// What is left of the whole-exchange limit for the next hop, in ms; 0 when there is no limit.
Resultado<long> limiteRestante(const Troca& t) {
  if (t.pedido.limite.count() <= 0) return 0L;
  const auto resta = std::chrono::ceil<std::chrono::milliseconds>(t.inicio + t.pedido.limite -
                                                                  relogioReal().agora());
  if (resta.count() <= 0)
    return std::unexpected(erroDoCurl(CURLE_OPERATION_TIMEDOUT, "", t.pedido));
  return static_cast<long>(resta.count());
}

// The answer a finished hop gives the caller, or nothing when it is a redirect to follow.
std::optional<Resultado<RespostaHttp>> fimDoSalto(const Troca& t, CURLcode rc, Salto& salto,
                                                  const char* erroCurl) {
  if (rc != CURLE_OK) {
    const bool corpoFalhou =
        salto.cabecalhosCompletos && !salto.motivo && rc != CURLE_OPERATION_TIMEDOUT;
    if (!(corpoFalhou && salto.seguir)) {
      if (t.pedido.cortarCorpo && salto.cortado) {
        return RespostaHttp{salto.status, std::move(salto.corpo), std::move(salto.cabecalhos),
                            t.url, std::nullopt};
      }
      Erro erro = salto.motivo ? *salto.motivo : erroDoCurl(rc, erroCurl, t.pedido);
      // A timeout while the final body streams in is still a body failure, and so is a body
      // cut at the limit.
      const bool parcial = t.pedido.aceitarCorpoParcial && salto.cabecalhosCompletos &&
                           !salto.seguir && (!salto.motivo || salto.cortado);
      if (!parcial) return falhaDaRequisicao(t.metodo, t.url, std::move(erro));
      return RespostaHttp{salto.status, std::move(salto.corpo), std::move(salto.cabecalhos), t.url,
                          std::move(erro)};
    }
  }
  if (!salto.seguir) {
    return RespostaHttp{salto.status, std::move(salto.corpo), std::move(salto.cabecalhos), t.url,
                        std::nullopt};
  }
  return std::nullopt;
}

// Moves the exchange on to the redirect's target, or says why it must not go there.
Resultado<> seguirRedirecionamento(Troca& t, const UrlAlvo& alvo, const Salto& salto) {
  auto proxima = resolverLocalizacao(t.url, *salto.localizacao());
  if (!proxima) return falhaDaRequisicao(t.metodo, t.url, proxima.error());
  // 301, 302 and 303 turn into a GET without body, 307 and 308 repeat the request.
  if (salto.status == 301 || salto.status == 302 || salto.status == 303) {
    if (t.metodo != "GET" && t.metodo != "HEAD") t.metodo = "GET";
    t.corpo = nullptr;
  }
  if (++t.redirecionamentos > t.pedido.maxRedirecionamentos) {
    return falhaDaRequisicao(
        t.metodo, *proxima,
        Erro(fmt::format("parou apos {} redirecionamentos", t.pedido.maxRedirecionamentos)));
  }
  auto destino = analisarUrl(*proxima);
  if (!destino) return falhaDaRequisicao(t.metodo, t.url, destino.error());
  auto recusar = [&](std::string_view porque) {
    return falhaDaRequisicao(
        t.metodo, t.url,
        Erro(fmt::format("redirecionamento para {} recusado: {}", aspas(*proxima), porque),
             Tipo::Recusado));
  };
  // A redirect must never downgrade the transport nor hand the body to someone else.
  if (alvo.seguro() && !destino->seguro()) return recusar("de https para http");
  const bool outraOrigem = destino->esquema != alvo.esquema || destino->host != alvo.host ||
                           destino->porta != alvo.porta;
  if (outraOrigem && t.corpo != nullptr) return recusar("levaria o corpo para outra origem");
  const auto& identidade = t.pedido.cabecalhosDeIdentidade;
  if (outraOrigem) {
    std::erase_if(t.cabecalhos, [&](const auto& c) {
      return std::any_of(identidade.begin(), identidade.end(),
                         [&](const std::string& nome) { return igualSemCaixa(c.first, nome); });
    });
  }
  if (!mesmoDominio(alvo.host, destino->host)) {
    std::erase_if(t.cabecalhos, [](const auto& c) {
      return igualSemCaixa(c.first, "authorization") ||
             igualSemCaixa(c.first, "www-authenticate") || igualSemCaixa(c.first, "cookie") ||
             igualSemCaixa(c.first, "cookie2");
    });
  }
  t.url = std::move(*proxima);
  return {};
}

// The share handle's locks: one mutex per kind of data libcurl shares between handles.
struct Compartilhado {
  std::mutex mus[CURL_LOCK_DATA_LAST];

  static void travar(CURL*, curl_lock_data dado, curl_lock_access, void* p) {
    static_cast<Compartilhado*>(p)->mus[dado].lock();
  }
  static void destravar(CURL*, curl_lock_data dado, void* p) {
    static_cast<Compartilhado*>(p)->mus[dado].unlock();
  }
};

}  // namespace

// An easy handle and the multi handle that runs it, kept between requests: building both anew
// for every request (and the multi handle's wake-up socket pair) cost more than a small download
// over a kept connection. A handle in the pool is reset and still attached to the share.
struct Alca {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

struct ClienteHttp::Impl {
  AmbienteRede ambiente;
  Compartilhado travas;
  CURLSH* compartilhado = nullptr;
  std::mutex muLivres;
  std::vector<Alca> livres;

  // The kept handles go before the share they are attached to (a share in use is not freed).
  void soltarAlcas() {
    for (Alca& a : livres) {
      curl_easy_cleanup(a.easy);
      curl_multi_cleanup(a.multi);
    }
    livres.clear();
  }
  // A pair for one transfer of the shared kind, from the pool or new; nothing when out of memory.
  std::optional<Alca> tomar() {
    {
      std::lock_guard trava(muLivres);
      if (!livres.empty()) {
        Alca a = livres.back();
        livres.pop_back();
        return a;
      }
    }
    Alca a{curl_easy_init(), curl_multi_init()};
    if (a.easy == nullptr || a.multi == nullptr) {
      curl_easy_cleanup(a.easy);
      curl_multi_cleanup(a.multi);
      return std::nullopt;
    }
    return a;
  }
  // Back to the pool, every option of the finished transfer dropped (they point into its frame).
  void devolver(Alca a) {
    curl_easy_reset(a.easy);
    std::lock_guard trava(muLivres);
    livres.push_back(a);
  }

  Resultado<RespostaHttp> trocar(const PedidoHttp& pedido,
                                 const std::function<bool(std::string_view)>* receber);
  // The answer, or nothing when the exchange moved on to a redirect's target.
  std::optional<Resultado<RespostaHttp>> umSalto(Troca& t);
};

Resultado<RespostaHttp> ClienteHttp::Impl::trocar(
    const PedidoHttp& pedido, const std::function<bool(std::string_view)>* receber) {
  Troca t{pedido,
          receber,
          pedido.metodo.empty() ? "GET" : pedido.metodo,
          pedido.url,
          pedido.cabecalhos,
          pedido.corpo ? &*pedido.corpo : nullptr,
          relogioReal().agora()};
  if (auto ok = validarPedido(pedido, t.metodo); !ok) {
    return falhaDaRequisicao(t.metodo, t.url, ok.error());
  }
  for (;;) {
    if (auto r = umSalto(t)) return std::move(*r);
  }
}

std::optional<Resultado<RespostaHttp>> ClienteHttp::Impl::umSalto(Troca& t) {
  auto alvo = validarSalto(t);
  if (!alvo) return falhaDaRequisicao(t.metodo, t.url, alvo.error());
  const std::string proxy = t.pedido.proxy ? *t.pedido.proxy : escolherProxy(*alvo, ambiente.proxy);
  auto limiteMs = limiteRestante(t);
  if (!limiteMs) return falhaDaRequisicao(t.metodo, t.url, limiteMs.error());

  auto resolver = listaCurl(t.pedido.resolver);
  // Overridden names stay with this request, and so do the connections dialled for them: such a
  // request takes handles of its own, never kept. Every other one borrows a kept pair.
  const bool propria = resolver != nullptr;
  std::optional<Alca> alca;
  std::unique_ptr<CURL, LiberaEasy> e;
  std::unique_ptr<CURLM, LiberaMulti> multi;
  if (propria) {
    e.reset(curl_easy_init());
    multi.reset(curl_multi_init());
  } else {
    alca = tomar();
  }
  CURL* h = propria ? e.get() : alca ? alca->easy : nullptr;
  CURLM* m = propria ? multi.get() : alca ? alca->multi : nullptr;
  if (h == nullptr || m == nullptr) {
    return falhaDaRequisicao(t.metodo, t.url, Erro("curl_easy_init falhou"));
  }
  struct Devolucao {
    Impl* impl;
    std::optional<Alca>& alca;
    ~Devolucao() {
      if (alca) impl->devolver(*alca);
    }
  } devolucao{this, alca};
  Salto salto;
  salto.easy = h;
  salto.pedido = &t.pedido;
  salto.receber = t.receber;
  char erroCurl[CURL_ERROR_SIZE] = {};
  configurarTransporte(h, t.pedido, t.url, proxy, *limiteMs, salto, erroCurl);
  usarRaizes(h, t.pedido, ambiente.raizes);
  if (propria) {
    // Overridden names stay with this request: in the shared cache they would reach every other.
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolver.get());
  } else {
    curl_easy_setopt(h, CURLOPT_SHARE, compartilhado);
  }
  auto cabecalhos = configurarMetodo(h, t.metodo, t.corpo, t.cabecalhos);

  bool cancelado = false;
  const CURLcode rc = executar(m, h, t.pedido.parada, cancelado);
  if (cancelado) {
    return falhaDaRequisicao(t.metodo, t.url, Erro("requisicao cancelada", Tipo::Cancelado));
  }
  if (auto fim = fimDoSalto(t, rc, salto, erroCurl)) return fim;
  if (auto ok = seguirRedirecionamento(t, *alvo, salto); !ok) {
    return Resultado<RespostaHttp>(std::unexpected(ok.error()));
  }
  return std::nullopt;
}

ClienteHttp::ClienteHttp(const Variaveis& variaveis) : ClienteHttp(AmbienteRede::de(variaveis)) {}

ClienteHttp::ClienteHttp(AmbienteRede ambiente) : impl_(std::make_unique<Impl>()) {
  static std::once_flag uma;
  std::call_once(uma, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  impl_->ambiente = std::move(ambiente);
  CURLSH* c = curl_share_init();
  assert(c != nullptr);
  curl_share_setopt(c, CURLSHOPT_LOCKFUNC, &Compartilhado::travar);
  curl_share_setopt(c, CURLSHOPT_UNLOCKFUNC, &Compartilhado::destravar);
  curl_share_setopt(c, CURLSHOPT_USERDATA, &impl_->travas);
  curl_share_setopt(c, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(c, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(c, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  impl_->compartilhado = c;
}

ClienteHttp::~ClienteHttp() {
  impl_->soltarAlcas();
  curl_share_cleanup(impl_->compartilhado);
}

Resultado<RespostaHttp> ClienteHttp::pedir(const PedidoHttp& pedido) {
  return impl_->trocar(pedido, nullptr);
}

Resultado<RespostaHttp> ClienteHttp::baixarPara(const PedidoHttp& pedido,
                                                std::function<bool(std::string_view)> receber) {
  return impl_->trocar(pedido, receber ? &receber : nullptr);
}

const AmbienteRede& ClienteHttp::ambiente() const { return impl_->ambiente; }

std::optional<std::string> RespostaHttp::cabecalho(std::string_view nome) const {
  for (const auto& [n, v] : cabecalhos) {
    if (igualSemCaixa(n, nome)) return v;
  }
  return std::nullopt;
}

std::string textoDoEndereco(const sockaddr* endereco, socklen_t tamanho) {
  char texto[INET6_ADDRSTRLEN] = {};
  if (endereco->sa_family == AF_INET && tamanho >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(endereco);
    inet_ntop(AF_INET, &v4->sin_addr, texto, sizeof texto);
    return fmt::format("{}:{}", texto, ntohs(v4->sin_port));
  }
  if (endereco->sa_family == AF_INET6 && tamanho >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(endereco);
    inet_ntop(AF_INET6, &v6->sin6_addr, texto, sizeof texto);
    return fmt::format("[{}]:{}", texto, ntohs(v6->sin6_port));
  }
  return "endereco desconhecido";
}

}  // namespace zelto::rede
