// Beast's server side lives here only. Each accepted connection runs on its own thread with
// blocking streams; stopping shuts every socket down, which wakes whatever read is blocked.

#include "fakes/servidor_falso.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

namespace zelto::teste {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

using WsPlano = websocket::stream<tcp::socket>;
using WsTls = websocket::stream<ssl::stream<tcp::socket>>;

// The sizes are compared first because this form of std::equal reads as many characters from b as
// a has, and would run past the end of a shorter b.
bool igualSemCaixa(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values, which a plain char holds for bytes
           // above 0x7F, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

struct Certificado {
  std::string certPem;
  std::string chavePem;
};

// BIO_get_mem_data only lends a pointer into the BIO's own buffer, so the bytes are copied out
// before the caller frees the BIO.
std::string lerBio(BIO* b) {
  char* dados = nullptr;
  const long n = BIO_get_mem_data(b, &dados);
  return std::string(dados, static_cast<std::size_t>(n));
}

// A self-signed P-256 certificate for localhost and 127.0.0.1, valid for a day.
Certificado gerarCertificado() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> chave(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!chave || !x) throw std::runtime_error("openssl: sem chave ou certificado");
  // Version numbers are stored from zero: 2 means X.509 v3, the version that may carry the
  // extensions added below.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  // The window opens one hour in the past, so a peer whose clock runs slightly behind still finds
  // the certificate already valid.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_set_pubkey(x.get(), chave.get());
  X509_NAME* nome = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(nome, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equal to subject is what makes the certificate self-issued. The name is copied here, so
  // the CN entry has to be in place first.
  X509_set_issuer_name(x.get(), nome);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject of the context. The "hash" key identifier below is
  // computed from the subject's public key, so X509_set_pubkey must have run by now.
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  const std::pair<int, const char*> extensoes[] = {
      {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
      {NID_subject_key_identifier, "hash"},
  };
  for (const auto& [nid, valor] : extensoes) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, valor);
    if (ext == nullptr) throw std::runtime_error("openssl: extensao");
    // X509_add_ext stores a copy, so ext still belongs to this loop and is freed right after.
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field and extension set above; a later
  // change would invalidate it. X509_sign returns the signature size, or 0 on failure.
  if (X509_sign(x.get(), chave.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("openssl: assinar certificado");
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bc(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bk(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bc.get(), x.get());
  PEM_write_bio_PrivateKey(bk.get(), chave.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return {lerBio(bc.get()), lerBio(bk.get())};
}

// Headers are kept as a list in the order received, so a repeated name stays as separate entries
// instead of being merged.
PedidoRecebido converter(const http::request<http::string_body>& req) {
  PedidoRecebido p;
  p.metodo = std::string(req.method_string());
  p.alvo = std::string(req.target());
  for (const auto& campo : req) {
    p.cabecalhos.emplace_back(std::string(campo.name_string()), std::string(campo.value()));
  }
  p.corpo = req.body();
  return p;
}

// Without a '?' find gives npos and substr keeps the whole target; "/a?b=1" becomes "/a", the key
// used in the route maps.
std::string caminhoDe(std::string_view alvo) { return std::string(alvo.substr(0, alvo.find('?'))); }

template <class Ws>
class ConexaoWsFalsaImpl final : public ConexaoWsFalsa {
 public:
  ConexaoWsFalsaImpl(Ws& ws, PedidoRecebido pedido) : ws_(ws), pedido_(std::move(pedido)) {
    // Zero lifts Beast's limit on message size, so tests can send large messages to the server.
    ws_.read_message_max(0);
    // With automatic fragmentation off, escrever sends a message as a single frame, and only
    // escreverEmPartes splits one.
    ws_.auto_fragment(false);
    // Beast calls this from inside a read on the same stream, so a pong is recorded only while the
    // handler is in ler() or is waiting in fechar(). The lock protects the list against a pongs()
    // call from another thread.
    ws_.control_callback([this](websocket::frame_type tipo, beast::string_view carga) {
      if (tipo != websocket::frame_type::pong) return;
      std::lock_guard lk(mu_);
      pongs_.emplace_back(carga.data(), carga.size());
    });
  }

  const PedidoRecebido& pedido() const override { return pedido_; }

  std::optional<QuadroFalso> ler() override {
    beast::flat_buffer b;
    beast::error_code ec;
    ws_.read(b, ec);
    if (ec) return std::nullopt;
    return QuadroFalso{ws_.got_binary(), beast::buffers_to_string(b.data())};
  }

  bool escrever(std::string_view dados, bool binaria) override {
    beast::error_code ec;
    ws_.binary(binaria);
    ws_.write(net::buffer(dados.data(), dados.size()), ec);
    return !ec;
  }

  bool escreverEmPartes(std::string_view dados, bool binaria, std::size_t parte) override {
    beast::error_code ec;
    ws_.binary(binaria);
    // Only the frame that reaches the end carries the final flag: 10 bytes with parte 4 go out as
    // 4, 4 and 2, the last one marked final. parte must be above zero because it is the loop's
    // step. Empty dados sends no frame and returns true.
    for (std::size_t i = 0; i < dados.size() && !ec; i += parte) {
      const std::size_t n = std::min(parte, dados.size() - i);
      ws_.write_some(i + n == dados.size(), net::buffer(dados.data() + i, n), ec);
    }
    return !ec;
  }

  bool pingar(std::string_view carga) override {
    websocket::ping_data pd;
    // ping_data has a small fixed capacity and throws when overfilled, so a longer payload is cut
    // to fit. The close reason in fechar gets the same treatment.
    pd.assign(carga.data(), std::min<std::size_t>(carga.size(), pd.max_size()));
    beast::error_code ec;
    ws_.ping(pd, ec);
    return !ec;
  }

  void fechar(std::uint16_t codigo, std::string_view motivo) override {
    websocket::close_reason cr;
    cr.code = codigo;
    cr.reason.assign(motivo.data(), std::min<std::size_t>(motivo.size(), cr.reason.max_size()));
    beast::error_code ec;
    ws_.close(cr, ec);
  }

  void derrubar() override {
    beast::error_code ec;
    // This shuts the socket down without closing it: the descriptor stays owned by the stream
    // until atender has taken it out of ativos. Under TLS it also skips the TLS closing exchange,
    // because it acts on the lowest layer.
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
  }

  std::vector<std::string> pongs() const override {
    std::lock_guard lk(mu_);
    return pongs_;
  }

 private:
  Ws& ws_;
  PedidoRecebido pedido_;
  mutable std::mutex mu_;
  std::vector<std::string> pongs_;  // protegido por mu_
};

}  // namespace

std::string PedidoRecebido::cabecalho(std::string_view nome) const {
  for (const auto& [n, v] : cabecalhos) {
    if (igualSemCaixa(n, nome)) return v;
  }
  return {};
}

struct ServidorFalso::Impl {
  explicit Impl(OpcoesServidorFalso op) : opcoes(op), aceitador(ioc) {
    if (opcoes.tls) {
      const Certificado c = gerarCertificado();
      certPem = c.certPem;
      contexto.emplace(ssl::context::tls_server);
      contexto->use_certificate_chain(net::buffer(c.certPem));
      contexto->use_private_key(net::buffer(c.chavePem), ssl::context::pem);
    }
    // Port 0 lets the system pick a free port, so servers in parallel tests do not collide; the
    // real number is read back after bind.
    const tcp::endpoint local(net::ip::make_address("127.0.0.1"), 0);
    aceitador.open(local.protocol());
    aceitador.set_option(tcp::acceptor::reuse_address(true));
    aceitador.bind(local);
    aceitador.listen();
    porta = aceitador.local_endpoint().port();
    // Started last, because the accept thread uses the listening socket, contexto and porta's
    // socket state as soon as it runs.
    aceitadora = std::jthread([this] { aceitar(); });
  }

  // Stops in a fixed order: raise parando and shut down the live connections, wake the acceptor
  // and join it, then join the connection threads. Joining the acceptor first guarantees that
  // conexoes can no longer grow when it is taken.
  ~Impl() {
    {
      std::lock_guard lk(mu);
      parando = true;
      for (int fd : ativos) ::shutdown(fd, SHUT_RDWR);
      cv.notify_all();
    }
    ::shutdown(aceitador.native_handle(), SHUT_RDWR);
    aceitadora.join();
    std::vector<std::jthread> threads;
    {
      std::lock_guard lk(mu);
      // The threads are moved out so they can be joined without holding mu. Each one locks mu in
      // esquecer on its way out, so joining under the lock would deadlock.
      threads = std::move(conexoes);
    }
    threads.clear();  // joins
  }

  void aceitar() {
    for (;;) {
      tcp::socket s(ioc);
      beast::error_code ec;
      aceitador.accept(s, ec);
      std::lock_guard lk(mu);
      // Tested before ec, because the destructor's shutdown makes accept fail and that failure has
      // to end the loop. Under mu a new socket is either in ativos before the destructor walks the
      // set, or is dropped here.
      if (parando) return;
      if (ec) continue;
      ++aceitas;
      // Inserted before the thread starts and under the same lock, so esquecer cannot run ahead of
      // the insertion and leave a stale descriptor behind.
      ativos.insert(s.native_handle());
      conexoes.emplace_back([this, s = std::move(s)]() mutable { atender(std::move(s)); });
    }
  }

  void atender(tcp::socket s) {
    const int fd = s.native_handle();
    if (contexto) {
      WsTls ws(std::move(s), *contexto);
      beast::error_code ec;
      ws.next_layer().handshake(ssl::stream_base::server, ec);
      // After a failed handshake nothing is read, so registro gains no entry although aceitas
      // already counted the connection.
      if (!ec) servir(ws);
      esquecer(fd);
    } else {
      WsPlano ws(std::move(s));
      servir(ws);
      esquecer(fd);
    }
  }

  // Takes the descriptor out of the stop list before its stream closes it, so the destructor never
  // shuts down a reused number.
  void esquecer(int fd) {
    std::lock_guard lk(mu);
    ativos.erase(fd);
  }

  // Waits for d, or until the server stops; false when it stopped.
  bool aguardar(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    // wait_for returns the predicate's value, so a full wait gives false and is negated to true.
    // Waiting on cv rather than sleeping lets the destructor cut a long scripted delay short.
    return !cv.wait_for(lk, d, [&] { return parando; });
  }

  // Serves requests one after another until the connection ends. A pending refusal wins over a
  // WebSocket handler, and a handler wins over an HTTP route.
  template <class Ws>
  void servir(Ws& ws) {
    // Lives outside the loop because a read may pull in bytes of the next request, which the next
    // pass must find here.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> leitor;
      // Raises Beast's default body limit to 1 GiB, so a large upload from a test is not refused.
      leitor.body_limit(std::uint64_t{1} << 30);
      beast::error_code ec;
      http::read(ws.next_layer(), buffer, leitor, ec);
      if (ec) return;
      http::request<http::string_body> req = leitor.release();
      PedidoRecebido pedido = converter(req);
      const std::string caminho = caminhoDe(pedido.alvo);
      std::optional<RespostaRoteirizada> roteiro;
      TratadorWs tratador;
      std::optional<std::pair<int, std::string>> recusa;
      {
        // One lock covers logging and lookup, and the matches are copied out. Answering then runs
        // without mu, and a script changed meanwhile applies from the next request on. The request
        // is logged before its answer is sent, so a client holding the answer can already find it
        // in pedidos().
        std::lock_guard lk(mu);
        registro.push_back(pedido);
        if (websocket::is_upgrade(req)) {
          // The exchange consumes the refusal, so exactly one upgrade gets it; ordinary requests
          // leave it pending.
          recusa = std::exchange(recusaUpgrade, std::nullopt);
          if (auto it = rotasWs.find(caminho); it != rotasWs.end()) tratador = it->second;
        }
        if (auto it = rotas.find(caminho); it != rotas.end()) roteiro = it->second;
      }
      if (recusa) {
        http::response<http::string_body> res{static_cast<http::status>(recusa->first),
                                              req.version()};
        res.body() = recusa->second;
        res.set(http::field::content_type, "application/json");
        res.keep_alive(false);
        res.prepare_payload();
        http::write(ws.next_layer(), res, ec);
        return;
      }
      // An upgrade on a path without a handler falls through to the HTTP routes, and to the 404 if
      // none matches.
      if (tratador) {
        ws.accept(req, ec);
        if (ec) return;
        ConexaoWsFalsaImpl<Ws> conexao(ws, std::move(pedido));
        tratador(conexao);
        return;
      }
      const RespostaRoteirizada r =
          roteiro ? *roteiro : RespostaRoteirizada{.status = 404, .corpo = "rota desconhecida"};
      if (r.pendurar) {
        std::unique_lock lk(mu);
        // Only the destructor ends this wait. The socket is not read meanwhile, so a client that
        // gives up goes unnoticed until then.
        cv.wait(lk, [&] { return parando; });
        return;
      }
      if (r.atraso.count() > 0 && !aguardar(r.atraso)) return;
      http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
      res.body() = r.corpo;
      const bool manter = req.keep_alive() && !r.encerrarConexao;
      res.keep_alive(manter);
      res.prepare_payload();
      // Applied after prepare_payload so that a scripted Content-Length replaces the computed one.
      // With corpo "abc", a scripted length of 10 and encerrarConexao, the client sees 3 of 10
      // bytes and then the end of the connection.
      for (const auto& [nome, valor] : r.cabecalhos) res.set(nome, valor);
      http::write(ws.next_layer(), res, ec);
      if (ec || !manter) return;
    }
  }

  OpcoesServidorFalso opcoes;
  net::io_context ioc;  // executor of the sockets only; every operation is synchronous
  std::optional<ssl::context> contexto;
  std::string certPem;
  tcp::acceptor aceitador;
  std::uint16_t porta = 0;

  mutable std::mutex mu;
  std::condition_variable cv;                                // wakes delays and hangs on stop
  bool parando = false;                                      // protegido por mu
  std::map<std::string, RespostaRoteirizada> rotas;          // protegido por mu
  std::map<std::string, TratadorWs> rotasWs;                 // protegido por mu
  std::optional<std::pair<int, std::string>> recusaUpgrade;  // protegido por mu
  std::vector<PedidoRecebido> registro;                      // protegido por mu
  int aceitas = 0;                                           // protegido por mu
  // Raw descriptors of the connections still being served, kept so the destructor can wake their
  // blocked reads.
  std::set<int> ativos;                                      // protegido por mu
  // A finished thread stays here until the destructor joins it.
  std::vector<std::jthread> conexoes;                        // protegido por mu
  std::jthread aceitadora;
};

ServidorFalso::ServidorFalso(OpcoesServidorFalso opcoes) : impl_(std::make_unique<Impl>(opcoes)) {}
ServidorFalso::~ServidorFalso() = default;

// Needs no lock: porta is written once, in the constructor, and does not change afterwards.
std::uint16_t ServidorFalso::porta() const { return impl_->porta; }

std::string ServidorFalso::url(std::string_view caminho) const {
  return fmt::format("{}://127.0.0.1:{}{}", impl_->opcoes.tls ? "https" : "http", impl_->porta,
                     caminho);
}

std::string ServidorFalso::urlWs(std::string_view caminho) const {
  return fmt::format("{}://127.0.0.1:{}{}", impl_->opcoes.tls ? "wss" : "ws", impl_->porta,
                     caminho);
}

std::string ServidorFalso::certificadoPem() const { return impl_->certPem; }

void ServidorFalso::responder(std::string caminho, RespostaRoteirizada resposta) {
  std::lock_guard lk(impl_->mu);
  impl_->rotas[std::move(caminho)] = std::move(resposta);
}

// A handler already running keeps the copy servir took; a replacement affects later upgrades only.
void ServidorFalso::aceitarWebSocket(std::string caminho, TratadorWs tratador) {
  std::lock_guard lk(impl_->mu);
  impl_->rotasWs[std::move(caminho)] = std::move(tratador);
}

// There is a single slot, so a second call before the next upgrade replaces the first refusal.
void ServidorFalso::recusarProximoUpgrade(int status, std::string corpo) {
  std::lock_guard lk(impl_->mu);
  impl_->recusaUpgrade = std::pair{status, std::move(corpo)};
}

std::vector<PedidoRecebido> ServidorFalso::pedidos() const {
  std::lock_guard lk(impl_->mu);
  return impl_->registro;
}

int ServidorFalso::conexoesAceitas() const {
  std::lock_guard lk(impl_->mu);
  return impl_->aceitas;
}

}  // namespace zelto::teste
