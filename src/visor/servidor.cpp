// Sockets, the checks every request passes, and the routes.

#include "visor/servidor.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include "visor/paginas.h"
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelto::visor {

namespace {

using Parametros = std::vector<std::pair<std::string, std::string>>;

// default-src does not stand in for form-action, frame-ancestors or base-uri, so each is named
// here; with scripts given no source of their own, none run on the viewer's pages.
constexpr std::string_view kPoliticaPagina =
    "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
    "frame-ancestors 'none'; base-uri 'none'";
// Files run nothing: a shown image or text gets a sandbox too. The PDF viewer refuses to work
// inside one, and a PDF runs nothing of its own on this origin.
constexpr std::string_view kPoliticaArquivo =
    "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; frame-ancestors 'none'; "
    "sandbox";
// arquivo() picks this one just for a PDF shown in the browser; a PDF sent as a download gets
// kPoliticaArquivo like the other files.
constexpr std::string_view kPoliticaPdf = "default-src 'none'; frame-ancestors 'none'";

// Has a text for each status this file answers with. Another one would still go out as a valid
// status line, with the word "Status".
const char* textoStatus(int s) {
  switch (s) {
    case 200:
      return "OK";
    case 303:
      return "See Other";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

Resposta pagina(int status, std::string corpo) {
  Resposta r;
  r.status = status;
  r.campos = {{"Content-Type", "text/html; charset=utf-8"},
              {"Content-Security-Policy", std::string(kPoliticaPagina)}};
  r.corpo = std::move(corpo);
  return r;
}

Resposta aviso(int status, std::string_view titulo, std::string_view texto) {
  return pagina(status, paginaAviso(titulo, texto));
}

// The error of a store becomes a 500 page; f.danificado decides whether the reader is told to copy
// the folder again or just given the error text.
Resposta ilegivel(const Falha& f) {
  return aviso(500, "Espelho ilegível",
               f.danificado ? "O banco deste escritório está danificado ou não é um espelho do "
                              "ZELTO (" +
                                  f.texto +
                                  "). Copie a pasta de novo a partir da máquina onde o agente roda."
                            : "Não foi possível ler o banco deste escritório: " + f.texto + ".");
}

// Sends all of `dados`, each wait bounded by the socket's send timeout.
bool enviar(int fd, std::string_view dados) {
  // send may take only part of the bytes, so what it took is cut from the front and the rest tried
  // again. MSG_NOSIGNAL turns a browser that has gone away into an error return; without it
  // SIGPIPE would end the whole process. A timed-out wait also comes back as an error and gives
  // false.
  while (!dados.empty()) {
    const ssize_t n = ::send(fd, dados.data(), dados.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    dados.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Rebuilds the query without its "t" pairs: "t=ab&e=x&p=2" gives "e=x&p=2". The names are decoded
// only to compare them; the pairs kept are copied still encoded, so they can go straight into a
// Location field.
std::string semToken(std::string_view consulta) {
  std::string r;
  while (!consulta.empty()) {
    const auto e = consulta.find('&');
    const std::string_view par = consulta.substr(0, e);
    // A name that does not decode counts as empty and its pair is kept. Empty pairs go: "a=1&&b=2"
    // gives "a=1&b=2".
    if (decodificar(par.substr(0, par.find('=')), true).value_or("") != "t" && !par.empty()) {
      if (!r.empty()) r += '&';
      r += par;
    }
    // Needed before the line below: npos + 1 wraps to 0, nothing would be removed and the loop
    // would not end.
    if (e == std::string_view::npos) break;
    consulta.remove_prefix(e + 1);
  }
  return r;
}

// A page number from the address; anything else is the first page.
std::int64_t lerPagina(const std::string& s) {
  std::int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
    // Tested at each digit, so n is at most 1000000 before the next multiplication and cannot
    // overflow however long the text is.
    if (n > 1000000) return 1000000;
  }
  return n;
}

// Gives the name twice: plain ASCII for clients that know only filename, and percent-encoded UTF-8
// in filename*. "ação.pdf" becomes "a__o.pdf" in the first.
std::string cabecalhoDisposicao(bool baixar, const std::string& nome) {
  std::string ascii;
  for (char c : nome) {
    const auto u = static_cast<unsigned char>(c);
    if ((u & 0xc0) == 0x80) continue;  // one "_" for each character outside ASCII
    // The first byte of a multi-byte character lands here and becomes its "_". A backslash is
    // replaced too, since inside a quoted header value it would escape the character after it.
    ascii += u < 0x80 && c != '\\' ? c : '_';
  }
  return std::string(baixar ? "attachment" : "inline") + "; filename=\"" + ascii +
         "\"; filename*=UTF-8''" + codificar(nome);
}

}  // namespace

// The object is built only once the socket listens, so the destructor has a descriptor to close in
// every Servidor; failures after socket() close it by hand.
std::expected<std::unique_ptr<Servidor>, std::string> Servidor::abrir(OpcoesServidor o) {
  unsigned char aleatorio[16];
  if (::getrandom(aleatorio, sizeof aleatorio, 0) != static_cast<ssize_t>(sizeof aleatorio)) {
    return std::unexpected(std::string("sem fonte de numeros aleatorios"));
  }
  std::string token;
  // Two hex digits for each byte, high half first: 0x3f gives "3f". The 16 bytes make 32
  // characters that need no escaping in an address or a cookie.
  for (unsigned char b : aleatorio) {
    token += "0123456789abcdef"[b >> 4];
    token += "0123456789abcdef"[b & 15];
  }
  // Only the loopback address, numerically: no name lookup in a program without its libraries.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(o.porta);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    // The text is taken before close(), which may change errno.
    const std::string e = std::strerror(errno);
    ::close(fd);
    return std::unexpected("escutar em 127.0.0.1:" + std::to_string(o.porta) + ": " + e);
  }
  // With porta 0 the system chooses the port, so it is read back from the socket. The Host check,
  // the cookie's name and endereco() all depend on the real number.
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return std::unique_ptr<Servidor>(new Servidor(std::move(o), fd, ntohs(a.sin_port), token));
}

// Takes over the listening socket. These four members are const, so the workers read them without
// mu_; only acervos_ needs the lock.
Servidor::Servidor(OpcoesServidor o, int escuta, std::uint16_t porta, std::string token)
    : o_(std::move(o)), escuta_(escuta), porta_(porta), token_(std::move(token)) {}

Servidor::~Servidor() { ::close(escuta_); }

std::string Servidor::endereco() const {
  return "http://127.0.0.1:" + std::to_string(porta_) + "/?t=" + token_;
}

// Cookies are shared by all ports of a host. The port in the name keeps two viewers running at
// once from overwriting each other's token.
std::string Servidor::nomeCookie() const { return "visor_" + std::to_string(porta_); }

// Takes the lock for callers outside a request. inicio() calls vistas() directly because rotear()
// already holds mu_, which cannot be locked twice by one thread.
std::vector<VistaEscritorio> Servidor::escritorios() {
  std::lock_guard lk(mu_);
  return vistas();
}

std::vector<VistaEscritorio> Servidor::vistas() {
  std::vector<VistaEscritorio> r;
  for (auto& e : acharEscritorios(o_.raiz)) {
    Resposta recusa;
    auto a = acervo(e.id, recusa);
    if (!a) {
      // An office whose store does not open keeps its place in the list with the error in it, so
      // one bad folder does not hide the others. recusa is not used here.
      r.push_back({e, std::unexpected(a.error()), false});
      continue;
    }
    r.push_back({e, (*a)->resumo(), (*a)->temDiarioPendente()});
  }
  return r;
}

// The workers' loops have no exit, and the jthread destructors wait for them at the closing brace,
// so this call does not return once a worker has started. The Servidor must outlive it, as each
// worker holds this.
void Servidor::rodar() {
  std::vector<std::jthread> trabalhadores;
  for (int i = 0; i < o_.trabalhadores; ++i) {
    trabalhadores.emplace_back([this] {
      for (;;) {
        const int c = ::accept4(escuta_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          // Out of descriptors or an aborted handshake: wait a little rather than spin.
          if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          continue;
        }
        // conversar() returns from many places and never closes the socket itself; the close after
        // this call covers them all.
        conversar(c);
        ::close(c);
      }
    });
  }
}

// Serves one connection, request after request, until the browser leaves, a time limit passes, a
// write fails or the answer calls for closing.
void Servidor::conversar(int c) {
  // Splits milliseconds into seconds and microseconds: 1500 ms gives 1 s and 500000 µs.
  const timeval escrita{static_cast<time_t>(o_.prazoEscrita.count() / 1000),
                        static_cast<suseconds_t>(o_.prazoEscrita.count() % 1000 * 1000)};
  ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &escrita, sizeof escrita);
  std::string buffer;
  for (;;) {
    // Set once per request and not moved by arriving bytes, so sending slowly gains no time. It
    // also limits how long an idle connection kept open may hold a worker.
    const auto prazo = std::chrono::steady_clock::now() + o_.prazoPedido;
    // Tried before any read, because the buffer may already hold the next request, received
    // together with the last one.
    ResultadoLeitura l = lerPedido(buffer);
    while (l.estado == Leitura::Incompleta) {
      const auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(
          prazo - std::chrono::steady_clock::now());
      pollfd p{c, POLLIN, 0};
      // The remaining time is tested first: poll takes a negative timeout as "wait forever".
      if (resta.count() <= 0 || ::poll(&p, 1, static_cast<int>(resta.count())) <= 0) return;
      char b[4096];
      const ssize_t n = ::recv(c, b, sizeof b, 0);
      if (n <= 0) return;
      buffer.append(b, static_cast<std::size_t>(n));
      l = lerPedido(buffer);
    }
    Resposta r;
    // Follows the browser's wish for a request that was read whole. After one that was not, there
    // is no telling where the next begins, so the cases below force closing.
    bool fechar = !l.pedido.manterAberta;
    switch (l.estado) {
      case Leitura::Pronta:
        r = atender(l.pedido);
        break;
      case Leitura::Grande:
        r = aviso(431, "Pedido grande demais", "O navegador mandou cabeçalhos grandes demais.");
        fechar = true;
        break;
      default:
        r = aviso(400, "Pedido inválido", "Este visor só entende pedidos GET simples.");
        fechar = true;
        break;
    }
    // HEAD gets the same fields as GET, Content-Length included, but no body.
    const bool cabeca = l.pedido.metodo == "HEAD";
    std::string h = "HTTP/1.1 " + std::to_string(r.status) + " " + textoStatus(r.status) + "\r\n";
    for (const auto& [n, v] : r.campos) h += n + ": " + v + "\r\n";
    // Added to every answer, notices and files alike. nosniff holds the browser to the
    // Content-Type arquivo() chose, and no-store keeps the pages out of its cache.
    h += "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
         "X-Frame-Options: DENY\r\nCross-Origin-Resource-Policy: same-origin\r\n"
         "Cross-Origin-Opener-Policy: same-origin\r\nCache-Control: no-store\r\n";
    // On a connection that stays open the browser finds the end of the answer by this number, so
    // it must match the bytes sent below.
    h += "Content-Length: " +
         std::to_string(r.arquivo >= 0 ? r.tamanhoArquivo
                                       : static_cast<std::int64_t>(r.corpo.size())) +
         "\r\n";
    h += fechar ? "Connection: close\r\n\r\n" : "\r\n";
    bool ok = enviar(c, h);
    // The descriptor in r.arquivo belongs to this branch, which closes it in every case: after
    // HEAD, a failed head or a body cut short.
    if (r.arquivo >= 0) {
      std::int64_t enviado = 0;
      char b[64 * 1024];
      while (ok && !cabeca && enviado < r.tamanhoArquivo) {
        const ssize_t n = ::pread(r.arquivo, b, sizeof b, enviado);
        if (n <= 0) {
          ok = false;  // the file shrank: the browser sees a short body and gives up
          break;
        }
        // If the file grew since its size was taken, the extra is left out. For 70000 bytes the
        // first read gives 65536 and the second sends 4464, even if more could be read.
        const auto parte = std::min<std::int64_t>(n, r.tamanhoArquivo - enviado);
        ok = enviar(c, std::string_view(b, static_cast<std::size_t>(parte)));
        enviado += parte;
      }
      ::close(r.arquivo);
    } else if (ok && !cabeca) {
      ok = enviar(c, r.corpo);
    }
    // After a partial answer the browser can no longer tell where the next one starts, so the
    // connection is dropped.
    if (!ok) return;
    if (fechar) {
      // Closing with the browser's bytes unread would reset the connection and could lose the
      // answer: stop writing, then drain what is left for a moment.
      ::shutdown(c, SHUT_WR);
      char b[4096];
      std::size_t lidos = 0;
      pollfd p{c, POLLIN, 0};
      // Stops at 256 KiB, after 200 ms with nothing arriving, or when the browser closes its side.
      while (lidos < 256 * 1024 && ::poll(&p, 1, 200) > 0) {
        const ssize_t n = ::recv(c, b, sizeof b, 0);
        if (n <= 0) break;
        lidos += static_cast<std::size_t>(n);
      }
      return;
    }
    // Removes just the request answered; bytes after it are the start of the next.
    buffer.erase(0, l.usados);
  }
}

// Checks run in order: host, method, origin, path, token. Only a request that passes them all and
// carries the cookie reaches rotear(), so a new route needs no checks of its own. No lock is held
// here.
Resposta Servidor::atender(const Pedido& p) {
  const std::string origem = "127.0.0.1:" + std::to_string(porta_);
  // A name that resolves to this machine is still another site's name: only the address itself
  // is accepted, so a page cannot reach the viewer by rebinding a name of its own.
  if (campo(p, "host").value_or("") != origem) {
    return aviso(403, "Endereço recusado", "Este visor só atende em http://" + origem + "/.");
  }
  if (p.metodo != "GET" && p.metodo != "HEAD") {
    Resposta r = aviso(405, "Pedido recusado", "Este visor só mostra páginas; não recebe dados.");
    // HTTP requires a 405 to list the methods that are accepted.
    r.campos.emplace_back("Allow", "GET, HEAD");
    return r;
  }
  // Both fields are optional, since a plain navigation sends no Origin. A missing one passes; a
  // present Origin must be exactly this viewer's.
  const auto deOrigem = campo(p, "origin");
  if ((deOrigem && *deOrigem != "http://" + origem) ||
      campo(p, "sec-fetch-site").value_or("") == "cross-site") {
    return aviso(403, "Pedido recusado", "Outros sites não têm acesso a este visor.");
  }
  const auto caminho = decodificar(p.caminho, false);
  if (!caminho) return aviso(400, "Endereço inválido", "O endereço pedido não é válido.");
  const Parametros ps = parametros(p.consulta);

  const std::string t = parametro(ps, "t");
  const auto biscoito = cookie(campo(p, "cookie").value_or(""), nomeCookie());
  // An empty t is never compared. A wrong t does not shut out a browser whose cookie is right; it
  // is simply ignored.
  const bool comToken = !t.empty() && iguaisSemPressa(t, token_);
  if (!comToken && !(biscoito && iguaisSemPressa(*biscoito, token_))) {
    return aviso(403, "Acesso negado",
                 "Abra o endereço completo que o abrir-espelho mostrou ao começar (o que termina "
                 "em ?t=…).");
  }
  if (comToken) {
    // The token leaves the address bar and the history; the cookie carries it from here on.
    const std::string resto = semToken(p.consulta);
    // "/busca?t=ab&q=x" is sent on to "/busca?q=x". With t gone the next request takes the
    // cookie's way and is not redirected again. The path goes back as it came, still encoded.
    // Having no expiry, the cookie lasts for the browser session.
    Resposta r;
    r.status = 303;
    r.campos = {
        {"Location", p.caminho + (resto.empty() ? "" : "?" + resto)},
        {"Set-Cookie", nomeCookie() + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict"}};
    return r;
  }
  return rotear(p, *caminho, ps);
}

Resposta Servidor::rotear(const Pedido&, const std::string& caminho, const Parametros& ps) {
  // Answered before the lock, as it touches no store and need not wait for a slow search.
  if (caminho == "/estilo.css") {
    Resposta r;
    r.campos = {{"Content-Type", "text/css; charset=utf-8"}};
    r.corpo = std::string(estilo());
    return r;
  }
  // Held while the answer is built, since an Acervo serves one thread at a time. It is released
  // before conversar() sends anything, so a slow download does not block other pages.
  std::lock_guard lk(mu_);
  if (caminho == "/") return inicio();
  if (caminho == "/busca") return busca(ps);
  if (caminho == "/registro") return registro(ps);
  // "/arquivo/" is 9 characters long; what follows may be empty or anything else, and arquivo()
  // checks it.
  if (caminho.starts_with("/arquivo/")) return arquivo(caminho.substr(9), ps);
  return aviso(404, "Página não encontrada", "Este endereço não existe no visor.");
}

// Fails in two ways that callers tell apart by recusa.status: changed to 404 when no office
// matches, left at 200 when the store did not open and the error says why. The pointer belongs to
// acervos_ and is good only while mu_ is held and no later call reopens that office.
Lido<Acervo*> Servidor::acervo(const std::string& id, Resposta& recusa) {
  // The folder is listed again on each call, so offices added or removed show up without a
  // restart.
  const auto todos = acharEscritorios(o_.raiz);
  for (auto& e : todos) {
    // Without a choice, a folder of one office means that office.
    if (e.id != id && !(id.empty() && todos.size() == 1)) continue;
    // Creates an empty entry the first time. If opening fails it stays empty, and the next request
    // tries again.
    auto& a = acervos_[e.id];
    // Drops a store that reports a change, or whose office is now in another folder, so that it is
    // opened afresh below.
    if (a && (a->mudou() || a->escritorio().dir != e.dir)) a.reset();
    if (!a) {
      auto aberto = Acervo::abrir(e);
      if (!aberto) return std::unexpected(aberto.error());
      a = std::move(*aberto);
    }
    return a.get();
  }
  recusa = aviso(404, "Escritório não encontrado", "Não há espelho deste escritório nesta pasta.");
  return std::unexpected(Falha{"escritorio ausente"});
}

Resposta Servidor::inicio() { return pagina(200, paginaInicio(o_.raiz, vistas())); }

Resposta Servidor::busca(const Parametros& ps) {
  PedidoBusca b{parametro(ps, "e"), parametro(ps, "q"), parametro(ps, "c"),
                lerPagina(parametro(ps, "p"))};
  Resposta recusa;
  auto a = acervo(b.escritorio, recusa);
  if (!a) return recusa.status != 200 ? recusa : ilegivel(a.error());
  // The request may have left the office out; from here on the page has the id of the one chosen.
  b.escritorio = (*a)->escritorio().id;
  auto resumo = (*a)->resumo();
  if (!resumo) return ilegivel(resumo.error());
  // Past the last page there is, the last one: a search shows at most its first results, a
  // query's listing all its records.
  std::int64_t ultima = kTetoRelevancia / kPorPagina - 1;
  // True also for text with nothing searchable in it, such as "--", which therefore lists the
  // query's records. A query name not in the summary leaves ultima at 0.
  if (expressaoDeBusca(b.texto).empty()) {
    ultima = 0;
    for (const auto& c : resumo->consultas) {
      // The last page counted from 0: with 50 to a page, 100 records give 99 / 50 = 1, and 101
      // give 2. The max keeps an empty query on page 0.
      if (c.nome == b.consulta) ultima = std::max<std::int64_t>(0, (c.linhas - 1) / kPorPagina);
    }
  }
  b.pagina = std::min(b.pagina, ultima);
  return pagina(200, paginaBusca(**a, *resumo, b));
}

Resposta Servidor::registro(const Parametros& ps) {
  Resposta recusa;
  auto a = acervo(parametro(ps, "e"), recusa);
  if (!a) return recusa.status != 200 ? recusa : ilegivel(a.error());
  const std::string c = parametro(ps, "c");
  const std::string k = parametro(ps, "k");
  auto dados = (*a)->registro(c, k);
  // Two layers: the outer one says whether the store could be read, the inner one whether the
  // record exists. The first failing is a 500, the second a 404.
  if (!dados) return ilegivel(dados.error());
  if (!*dados) {
    return aviso(404, "Registro não encontrado",
                 "Não há registro com esta chave nesta consulta do espelho.");
  }
  auto resumo = (*a)->resumo();
  if (!resumo) return ilegivel(resumo.error());
  return pagina(200, paginaRegistro(**a, *resumo, c, k, **dados));
}

Resposta Servidor::arquivo(const std::string& pedido, const Parametros& ps) {
  // digest() also lowers the letters, so the comparisons below with the stored name and the
  // record's own digest can be exact.
  const auto sha = digest(pedido);
  if (!sha) {
    return aviso(400, "Endereço de arquivo inválido",
                 "Um arquivo do espelho é pedido pelo seu sha256: 64 dígitos hexadecimais.");
  }
  Resposta recusa;
  auto a = acervo(parametro(ps, "e"), recusa);
  if (!a) return recusa.status != 200 ? recusa : ilegivel(a.error());
  // One answer for every way the file can be missing, from no entry in the store to a name that is
  // not a regular file.
  const Resposta ausente = aviso(404, "Arquivo não está no espelho",
                                 "O arquivo " + sha->substr(0, 12) +
                                     "… não foi copiado para esta pasta do espelho (ou foi "
                                     "apagado de blobs/).");
  auto guardado = (*a)->arquivo(*sha);
  if (!guardado) return ilegivel(guardado.error());
  // The stored name is the only part of the path that comes from the store: it must be the
  // digest asked for with at most an extension, and is opened relative to blobs/ without links.
  if (!*guardado || !arquivoDoDigest((*guardado)->arquivo, *sha)) return ausente;
  const int dir =
      ::open(((*a)->escritorio().dir / "blobs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return ausente;
  // O_NOFOLLOW guards only the last part of a path, which is enough because arquivoDoDigest() let
  // no slash through. O_NONBLOCK keeps a named pipe from holding the worker, and the lock, until
  // somebody writes to it.
  const int fd = ::openat(dir, (*guardado)->arquivo.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  ::close(dir);
  struct stat st {};
  if (fd < 0) return ausente;
  // Asks about the descriptor and not the path, so the type and size are those of the very file
  // that will be sent.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ausente;
  }

  // The record that links to the file names it; otherwise the stored file name does.
  std::string nome = (*guardado)->arquivo;
  // c and k only improve the name. If they are missing, or the record cannot be read, the file is
  // still sent under its stored name.
  if (auto dados = (*a)->registro(parametro(ps, "c"), parametro(ps, "k")); dados && *dados) {
    if (auto cs = (*a)->campos(**dados)) {
      std::string doRegistro, shaDoRegistro;
      for (const auto& m : *cs) {
        if (m.nome == "nome" && m.tipo == "text") doRegistro = m.valor;
        if (m.nome == "sha256" && m.tipo == "text") shaDoRegistro = digest(m.valor).value_or("");
      }
      // Compared after the loop, as the members may come in any order. A record with another
      // digest does not get to name this file.
      if (shaDoRegistro == *sha) nome = nomeParaBaixar(doRegistro, nome);
    }
  }
  const std::string tipo = tipoDeMidia((*guardado)->mimetype).value_or("application/octet-stream");
  // The address can ask for a download but cannot make a type outside the list be shown; the
  // fallback type is not on it.
  const bool baixar = parametro(ps, "baixar") == "1" || !seguroParaMostrar(tipo);
  Resposta r;
  r.campos = {
      {"Content-Type", tipo == "text/plain" ? "text/plain; charset=utf-8" : tipo},
      {"Content-Disposition", cabecalhoDisposicao(baixar, nome)},
      {"Content-Security-Policy",
       std::string(tipo == "application/pdf" && !baixar ? kPoliticaPdf : kPoliticaArquivo)}};
  // The descriptor passes to the caller with the answer. conversar() closes it; any other caller
  // of atender() must do so itself.
  r.arquivo = fd;
  r.tamanhoArquivo = st.st_size;
  return r;
}

}  // namespace zelto::visor
