/*
 * Runs the WhatsApp client as a child process and turns method calls into JSON lines written to
 * its input and read from its output. One supervisor thread starts the child, reads it until its
 * output ends or a wake-up arrives, fails the requests still waiting, reaps it and, unless stopped
 * or suspended, starts it again after a growing delay. Requests are written by the calling thread,
 * which leaves a numbered entry in `pendentes` and sleeps until the supervisor reads the answer
 * with that number, the process ends or the deadline passes. State events are stored under `mu`,
 * so the state getters answer from memory. QR events go to the one stream held in `fluxo`.
 */
#include "whatsapp/cliente_processo.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/arquivo.h"
#include "base/formato.h"
#include "base/log.h"
#include "whatsapp/fluxo_qr.h"

namespace zelto::whatsapp {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;

namespace {

constexpr std::size_t kCorteTexto = 300;  // outside text quoted in the log

std::string citar(std::string_view s) { return aspas(cortar(s, kCorteTexto)); }

// A missing member or one of another type reads as false, so an odd line from the client cannot
// throw on the supervisor thread.
bool membroBool(const json& j, const char* chave) {
  auto it = j.find(chave);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Gives an empty string for a missing or non-string member; callers cannot tell that from a member
// that is present and empty.
std::string membroTexto(const json& j, const char* chave) {
  auto it = j.find(chave);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Replaced whole by each state event, so a member the event leaves out falls back to the default
// here instead of keeping its earlier value.
struct EstadoEvento {
  bool logado = false;
  bool conectado = false;
  std::optional<std::string> jid;
  std::string nome;
};

// Shared by the requester and the map, so the requester can still read it after the supervisor has
// erased the entry. Once `pronto` is true, either `ok` or `erro` is set; pedir dereferences `ok`
// relying on that.
struct Pendente {
  bool pronto = false;
  std::optional<json> ok;
  std::optional<Erro> erro;
};

}  // namespace

// Held by shared_ptr so that a QR stream, which may outlive the client object, can keep a weak
// reference and find out that the client is gone.
struct ClienteProcesso::Impl : std::enable_shared_from_this<ClienteProcesso::Impl> {
  OpcoesClienteProcesso o;
  const Lancador& lancador;
  Relogio& relogio;

  // Not held while escritaMu or avisoMu is being taken. The state callback can therefore call the
  // getters, which lock this one.
  mutable std::mutex mu;
  // Serves several conditions at once: an answer arrived, the supervisor paused, a resume, the
  // first start and the stop. Wake it with notify_all, since notify_one could pick a thread
  // waiting for something else.
  std::condition_variable cv;
  bool vivo = false;           // protegido por mu: a process is running and its pipes are open
  bool disponivel = false;     // protegido por mu: running and it has reported its state
  EstadoEvento estado;         // protegido por mu
  std::int64_t proximoId = 0;  // protegido por mu
  std::map<std::int64_t, std::shared_ptr<Pendente>> pendentes;  // protegido por mu
  std::shared_ptr<FluxoProcesso> fluxo;                         // protegido por mu
  int inicios = 0;                                              // protegido por mu
  pid_t pid = -1;                                               // protegido por mu

  // One writer at a time (`escrevendo`, guarded by escritaMu, waited for with a deadline); the
  // supervisor closes or replaces the descriptor only while nobody writes. Atomic so that it may
  // shut the socket down first, waking a writer blocked on a full buffer.
  std::mutex escritaMu;
  std::condition_variable escritaCv;
  bool escrevendo = false;  // protegido por escritaMu
  std::atomic<int> fdEntrada{-1};

  int despertar = -1;  // eventfd: wakes the supervisor's poll on stop and on suspension
  std::atomic<bool> parando{false};
  bool suspenso = false;                      // protegido por mu: asked to run no process
  bool emPausa = false;                       // protegido por mu: no process, waiting for retomar
  bool aguardaInicio = false;                 // protegido por mu: sobDemanda, iniciar() not yet
  std::stop_source* acordarEspera = nullptr;  // protegido por mu: the restart back-off's, if any

  // Called after each change of the connection state; held while it runs, so that clearing it
  // waits for a call in flight.
  std::mutex avisoMu;
  std::function<void()> aviso;  // protegido por avisoMu
  std::jthread supervisor;

  Impl(OpcoesClienteProcesso opcoes, const Lancador& l)
      : o(std::move(opcoes)),
        lancador(l),
        relogio(relogioOuReal(o.relogio)),
        aguardaInicio(o.sobDemanda) {}

  void rodar(std::stop_token parada);
  bool esperarRetomada(std::stop_token parada);
  bool dormirAteReinicio(std::stop_token parada, milliseconds atraso);
  void drenarDespertar();
  std::optional<Processo> iniciarFilho();
  void lerAteFim(const Processo& filho);
  void tratarLinha(std::string_view linha);
  void encerrarFilho(Processo& filho, bool avisar);
  void avisarMudanca();
  void marcarMorto(const std::string& motivo);
  Resultado<json> pedir(const std::string& op, json argumentos, milliseconds limite);
  Resultado<> escrever(const std::string& linha, std::chrono::steady_clock::time_point prazo);
  void fecharFluxo(std::shared_ptr<FluxoProcesso> f);
};

// Doubles the delay once per earlier failure and caps it. With 1 s initial and 60 s maximum, 0
// failures give 1 s, 3 give 8 s, and 6 reach 64 s, cut to 60 s. The loop ends once the maximum is
// reached, so a large failure count cannot overflow the value.
milliseconds atrasoReinicio(int falhas, milliseconds inicial, milliseconds maximo) {
  milliseconds a = inicial;
  for (int i = 0; i < falhas && a < maximo; ++i) a *= 2;
  return std::min(a, maximo);
}

// Callers take the stream out of `fluxo` under mu and come here after releasing it, so whatever
// runs on the close does not hold the lock. A null stream is accepted.
void ClienteProcesso::Impl::fecharFluxo(std::shared_ptr<FluxoProcesso> f) {
  if (f) f->fechar();
}

// On failure returns nullopt, which rodar counts like a process that ended at once: it backs off
// and tries again.
std::optional<Processo> ClienteProcesso::Impl::iniciarFilho() {
  // Standard input is a socket, so that a write to a dead client fails without SIGPIPE; the
  // child never outlives the agent (this thread lives as long as the client does); the device
  // store gets directories 0700 and files 0600.
  std::string programa = o.programa.string();
  if (programa.find('/') == std::string::npos) programa = "./" + programa;  // never PATH's
  auto p = lancador.iniciar({.programa = std::move(programa),
                             .argumentos = o.argumentos,
                             .morrerComPai = true,
                             .errosEmTubo = true,
                             .entradaSocket = true,
                             .naoBloqueante = true,
                             .mascara = 077});
  if (!p) {
    logf("[WA] cliente whatsapp nao iniciou: {}", p.error().mensagem());
    return std::nullopt;
  }
  {
    // The descriptor is published before `vivo` is set below. pedir refuses work while `vivo` is
    // false, so a request accepted for this process finds its descriptor in place.
    std::unique_lock le(escritaMu);
    escritaCv.wait(le, [&] { return !escrevendo; });
    fdEntrada = p->entrada();
  }
  {
    std::lock_guard lk(mu);
    // `disponivel` stays false until the process sends its first state event, and the state is
    // cleared so that what the previous process reported is not taken for this one's.
    vivo = true;
    disponivel = false;
    estado = {};
    pid = p->pid();
    ++inicios;
  }
  return std::move(*p);
}

// Sorts one line by its members: a string "evento" makes it an event, even when an "id" is there
// too; otherwise an integer "id" makes it an answer. So {"id":7,"ok":{}} is the answer to request
// 7. Parsing runs without exceptions, and text that is not a JSON object returns the line as
// constructed.
LinhaCliente lerLinhaCliente(std::string_view linha) {
  using T = LinhaCliente::Tipo;
  LinhaCliente l;
  json m = json::parse(linha, nullptr, false);
  if (m.is_discarded() || !m.is_object()) return l;
  if (auto ev = m.find("evento"); ev != m.end() && ev->is_string()) {
    const std::string& nome = ev->get_ref<const std::string&>();
    if (nome == "estado") {
      l.tipo = T::Estado;
      l.logado = membroBool(m, "logado");
      l.conectado = membroBool(m, "conectado");
      // An empty "jid" counts as none, which keeps jidProprio at nullopt for an unpaired device.
      if (std::string jid = membroTexto(m, "jid"); !jid.empty()) l.jid = std::move(jid);
      l.nome = membroTexto(m, "nome");
    } else if (nome == "qr") {
      l.tipo = T::Qr;
      l.qr.evento = membroTexto(m, "event");
      l.qr.codigo = membroTexto(m, "code");
      if (auto v = m.find("validadeMs"); v != m.end() && v->is_number_integer()) {
        l.qr.validade = milliseconds(v->get<std::int64_t>());
      }
    } else if (nome == "qrFechado") {
      l.tipo = T::QrFechado;
    } else {
      // An event name not known here is kept apart from an unreadable line: tratarLinha ignores it
      // without logging.
      l.tipo = T::Outra;
    }
    return l;
  }
  auto id = m.find("id");
  if (id == m.end() || !id->is_number_integer()) return l;
  l.tipo = T::Resposta;
  l.id = id->get<std::int64_t>();
  // Only an object counts as success, so {"id":7,"ok":true} becomes an error. Requesters rely on
  // this when they look members up in the result.
  if (auto ok = m.find("ok"); ok != m.end() && ok->is_object()) {
    l.ok = std::move(*ok);
  } else if (auto er = m.find("erro"); er != m.end() && er->is_string()) {
    l.erro = er->get<std::string>();
  } else {
    // An answer must leave here with `ok` or `erro` set, because tratarLinha dereferences `erro`
    // whenever `ok` is absent.
    l.erro = "resposta do cliente whatsapp sem ok nem erro";
  }
  return l;
}

// Runs on the supervisor thread, between the start of a process and marcarMorto. Whatever it calls
// delays the reading of further answers.
void ClienteProcesso::Impl::tratarLinha(std::string_view linha) {
  using T = LinhaCliente::Tipo;
  if (!linha.empty() && linha.back() == '\r') linha.remove_suffix(1);
  if (linha.empty()) return;
  LinhaCliente l = lerLinhaCliente(linha);
  switch (l.tipo) {
    case T::Ilegivel:
      logf("[WA] linha ilegivel do cliente: {}", citar(linha));
      return;
    case T::Outra:
      return;
    case T::Estado: {
      bool primeiro = false;
      pid_t p = -1;
      {
        std::lock_guard lk(mu);
        if (!vivo) return;
        // True for the first state event of each process, so the "pronto" line is logged once per
        // start and not at each change.
        primeiro = !disponivel;
        disponivel = true;
        estado = EstadoEvento{l.logado, l.conectado, std::move(l.jid), std::move(l.nome)};
        p = pid;
      }
      if (primeiro) logf("[WA] cliente whatsapp pronto (pid {})", p);
      // Called after mu is released, because the callback will usually want to read the new state
      // through the getters.
      avisarMudanca();
      return;
    }
    case T::Qr: {
      std::shared_ptr<FluxoProcesso> f;
      {
        std::lock_guard lk(mu);
        // The copied pointer keeps the stream alive while the item is handed over, even if fluxoQr
        // replaces it meanwhile.
        f = fluxo;
      }
      if (f) f->entregar(std::move(l.qr));
      return;
    }
    case T::QrFechado: {
      std::shared_ptr<FluxoProcesso> f;
      {
        std::lock_guard lk(mu);
        // Taking the stream out makes later items find none, and leaves the closing to whoever
        // took it.
        f = std::exchange(fluxo, nullptr);
      }
      fecharFluxo(std::move(f));
      return;
    }
    case T::Resposta:
      break;
  }
  std::lock_guard lk(mu);
  auto it = pendentes.find(l.id);
  if (it == pendentes.end()) return;  // its requester has given up
  Pendente& p = *it->second;
  if (l.ok) {
    p.ok = std::move(l.ok);
  } else {
    p.erro = Erro(*l.erro);
  }
  p.pronto = true;
  pendentes.erase(it);
  // The requesters share one condition variable: all wake, each looks at its own entry, and the
  // others go back to sleep.
  cv.notify_all();
}

// Returns when the client's output ends or fails, when poll fails, or when the wake-up descriptor
// is written. The end of the error stream alone does not return. An unfinished last line on the
// output is dropped, while one on the error stream is logged.
void ClienteProcesso::Impl::lerAteFim(const Processo& filho) {
  const int saida = filho.saida(), erros = filho.erros();
  std::string bufSaida, bufErros;
  bool descartandoSaida = false, descartandoErros = false;
  char bloco[65536];
  // Splits complete lines out of buf; an over-long line is dropped whole.
  auto consumir = [&](std::string& buf, bool& descartando, std::size_t max, auto&& tratar) {
    // `inicio` walks past the complete lines, and the buffer is cut once after the loop, which
    // leaves only the unfinished tail for the next read.
    std::size_t inicio = 0;
    for (;;) {
      const auto nl = buf.find('\n', inicio);
      if (nl == std::string::npos) break;
      if (!descartando) tratar(std::string_view(buf).substr(inicio, nl - inicio));
      descartando = false;
      inicio = nl + 1;
    }
    buf.erase(0, inicio);
    // Tests the unfinished tail only. With a limit of 10, a tail of 12 bytes is logged and cleared
    // and `descartando` is set; what follows up to the next newline is skipped, and the line after
    // it is handled normally. Further oversized pieces of the same line are cleared without a
    // second log entry.
    if (buf.size() > max) {
      if (!descartando)
        logf("[WA] linha do cliente longa demais descartada ({} bytes)", buf.size());
      descartando = true;
      buf.clear();
    }
  };
  auto tratarErro = [&](std::string_view l) {
    if (!l.empty()) logf("[WA] cliente: {}", citar(l));
  };
  bool errosAbertos = true;
  for (;;) {
    pollfd fds[3] = {{saida, POLLIN, 0},
                     {erros, errosAbertos ? short(POLLIN) : short(0), 0},
                     {despertar, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A suspension arrives here too. The counter is left unread, since esperarRetomada drains it
    // before the next process starts.
    if (fds[2].revents != 0) return;  // stop
    if (errosAbertos && fds[1].revents != 0) {
      const ssize_t n = ::read(erros, bloco, sizeof bloco);
      if (n > 0) {
        bufErros.append(bloco, static_cast<std::size_t>(n));
        consumir(bufErros, descartandoErros, 64 * 1024, tratarErro);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        errosAbertos = false;
      }
    }
    if (fds[0].revents != 0) {
      const ssize_t n = ::read(saida, bloco, sizeof bloco);
      if (n > 0) {
        bufSaida.append(bloco, static_cast<std::size_t>(n));
        consumir(bufSaida, descartandoSaida, o.maxLinha,
                 [this](std::string_view l) { tratarLinha(l); });
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // The client's output is gone: whatever it still wrote on its error stream is logged.
        for (int i = 0; i < 64 && errosAbertos; ++i) {
          // The pipes were asked for as non-blocking, so this stops as soon as nothing is waiting,
          // even if another process still holds the error stream open. The loop bounds it to 64
          // blocks of 64 KiB, 4 MiB in all.
          const ssize_t k = ::read(erros, bloco, sizeof bloco);
          if (k <= 0) break;
          bufErros.append(bloco, static_cast<std::size_t>(k));
          consumir(bufErros, descartandoErros, 64 * 1024, tratarErro);
        }
        if (!bufErros.empty()) tratarErro(bufErros);
        return;
      }
    }
  }
}

// Puts the client out of service before its process is waited for. The order matters: the shutdown
// makes a writer in progress fail, the wait lets it leave, and only then is the descriptor
// withdrawn. Pending requests are failed last, with `motivo` as the error their callers see.
void ClienteProcesso::Impl::marcarMorto(const std::string& motivo) {
  if (const int fd = fdEntrada.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  {
    // The process object closes the socket; from here on no writer may use it.
    std::unique_lock le(escritaMu);
    escritaCv.wait(le, [&] { return !escrevendo; });
    fdEntrada = -1;
  }
  std::shared_ptr<FluxoProcesso> f;
  {
    std::lock_guard lk(mu);
    vivo = false;
    disponivel = false;
    pid = -1;
    // Marked as ready as well as failed, since `pronto` is what pedir waits for. Clearing the map
    // afterwards is fine because the requesters hold their own pointers.
    for (auto& [id, p] : pendentes) {
      p->erro = Erro(motivo, Tipo::Temporario);
      p->pronto = true;
    }
    pendentes.clear();
    f = std::move(fluxo);
    fluxo.reset();
    cv.notify_all();
  }
  fecharFluxo(std::move(f));
  avisarMudanca();
}

// The callback runs on the supervisor thread with avisoMu held. It must not call aoMudarEstado,
// which would lock the same mutex again, nor wait for a request, suspender() or parar(): these
// need this very thread to go on.
void ClienteProcesso::Impl::avisarMudanca() {
  std::lock_guard la(avisoMu);
  if (aviso) aviso();
}

void ClienteProcesso::Impl::encerrarFilho(Processo& filho, bool avisar) {
  // SIGTERM, then SIGKILL once the grace time is over: the wait ends when the child does.
  auto status = filho.esperarAte(std::chrono::steady_clock::now());
  if (!status) {
    filho.sinalizar(SIGTERM);
    status = filho.esperarAte(std::chrono::steady_clock::now() + o.graca);
  }
  if (!status) {
    filho.matar();
    status = filho.esperar();
  }
  if (avisar) {
    std::string como = fmt::format("exit status {}", *status);
    // A status above 128 is read as 128 plus the signal number: 137 is logged as "sinal 9".
    if (*status > 128) como = fmt::format("sinal {}", *status - 128);
    logf("[WA] cliente whatsapp terminou ({})", como);
  }
}

// Reading an eventfd resets its counter to zero, so the next read fails and ends the loop. This
// needs the descriptor to be non-blocking; otherwise the supervisor would hang here with mu held.
void ClienteProcesso::Impl::drenarDespertar() {
  std::uint64_t n;
  while (::read(despertar, &n, sizeof n) > 0) {
  }
}

// Returns once the client may run (false on stop). The wake-up descriptor is drained under mu,
// where suspender() writes it, so a suspension asked for after this check still ends the next
// process's read loop, and one already served never ends it.
bool ClienteProcesso::Impl::esperarRetomada(std::stop_token parada) {
  std::unique_lock lk(mu);
  drenarDespertar();
  while (suspenso && !parada.stop_requested()) {
    // Tells suspender() that no process is left. The supervisor gets here only between processes,
    // after the last one was reaped.
    emPausa = true;
    cv.notify_all();
    cv.wait(lk, [&] { return !suspenso || parada.stop_requested(); });
    // A resume followed by a new suspension may have written the descriptor again during the wait;
    // left there, it would end the next process's reading at once.
    drenarDespertar();
  }
  // Cleared in the same locked stretch that saw `suspenso` false, so a suspension asked for from
  // now on waits for a new pause and not for this old one.
  emPausa = false;
  return !parada.stop_requested();
}

// Returns false only on stop. A suspension cuts the sleep short but returns true, and rodar goes
// on to esperarRetomada, which does the pausing.
bool ClienteProcesso::Impl::dormirAteReinicio(std::stop_token parada, milliseconds atraso) {
  std::stop_source acordar;
  {
    std::lock_guard lk(mu);
    // suspender() sets the flag under mu, so it is either seen here or finds `acordarEspera` set
    // below; a suspension cannot slip between the two.
    if (suspenso) return !parada.stop_requested();
    acordarEspera = &acordar;
  }
  {
    // The sleep takes a single token, so a stop of the supervisor is passed on to the local
    // source, which suspender() can also trigger.
    std::stop_callback junto(parada, [&acordar] { acordar.request_stop(); });
    (void)relogio.dormir(acordar.get_token(), atraso);
  }
  std::lock_guard lk(mu);
  // `acordar` dies with this function. suspender() uses the pointer under mu, so it must be
  // cleared under mu before returning.
  acordarEspera = nullptr;
  return !parada.stop_requested();
}

// The supervisor's whole life: wait for the first start, then one turn per process until the stop.
void ClienteProcesso::Impl::rodar(std::stop_token parada) {
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !aguardaInicio || parada.stop_requested(); });
  }
  int falhas = 0;
  while (esperarRetomada(parada)) {
    const Instante inicio = relogio.agora();
    if (auto filho = iniciarFilho()) {
      lerAteFim(*filho);
      const bool parou = parada.stop_requested();
      bool pausou = false;
      if (!parou) {
        std::lock_guard lk(mu);
        // Read before the child is ended, to tell an exit that was asked for from a crash. A
        // suspension is neither logged as an exit nor delayed by the back-off.
        pausou = suspenso;
      }
      // Pending requests fail before the wait for the process, which may take the grace time.
      marcarMorto(parou    ? "cliente whatsapp parado"
                  : pausou ? "cliente whatsapp suspenso"
                           : "cliente whatsapp encerrou");
      encerrarFilho(*filho, !parou && !pausou);
      if (parou) return;
      if (pausou) {
        falhas = 0;
        continue;
      }
    }
    // A client that ran for a good while starts the series again.
    if (relogio.agora() - inicio > o.atrasoMaximo) falhas = 0;
    // The count is passed before it grows, so the first restart of a series waits just
    // `atrasoInicial`.
    const milliseconds atraso = atrasoReinicio(falhas++, o.atrasoInicial, o.atrasoMaximo);
    logf("[WA] cliente whatsapp reinicia em {}", duracaoCurta(atraso));
    if (!dormirAteReinicio(parada, atraso)) return;
  }
}

// Writes the whole line or returns an error, within `prazo`, which also covers the wait for
// another writer to finish.
Resultado<> ClienteProcesso::Impl::escrever(const std::string& linha,
                                            std::chrono::steady_clock::time_point prazo) {
  int fd;
  {
    std::unique_lock le(escritaMu);
    if (!escritaCv.wait_until(le, prazo, [&] { return !escrevendo; })) {
      return falha("cliente whatsapp nao leu o pedido a tempo", Tipo::Temporario);
    }
    // Read under escritaMu together with setting `escrevendo`. From then until liberar(),
    // marcarMorto waits, so the number cannot be closed and reused for another file during the
    // sends.
    fd = fdEntrada.load();
    if (fd < 0) return falha("cliente whatsapp indisponivel", Tipo::Temporario);
    escrevendo = true;
  }
  // Must run on each way out after `escrevendo` is set; otherwise later writers time out and
  // marcarMorto waits forever.
  auto liberar = [&] {
    std::lock_guard le(escritaMu);
    escrevendo = false;
    escritaCv.notify_all();
  };
  std::string_view resto = linha;
  while (!resto.empty()) {
    const ssize_t n = ::send(fd, resto.data(), resto.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      resto.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      const int e = errno;
      liberar();
      return falha("escrever no cliente whatsapp", erroDoSistema("send", e));
    }
    // Rounded up, so 0.4 ms left counts as 1 ms and the write gives up only once the deadline has
    // passed.
    const auto resta =
        std::chrono::ceil<milliseconds>(prazo - std::chrono::steady_clock::now()).count();
    if (resta <= 0) {
      // Half a line would garble the next request: a client that stopped reading is ended
      // (its input closes) and started again.
      if (resto.size() < linha.size()) ::shutdown(fd, SHUT_WR);
      liberar();
      return falha("cliente whatsapp nao leu o pedido a tempo", Tipo::Temporario);
    }
    // Sleeps at most a second at a time; the loop then sends again and looks at the deadline anew.
    pollfd f{fd, POLLOUT, 0};
    ::poll(&f, 1, static_cast<int>(std::min<long long>(resta, 1000)));
  }
  liberar();
  return {};
}

// Sends one request and waits for its answer; `limite` covers both together. It must not run on
// the supervisor thread, which is the one that reads the answers.
Resultado<json> ClienteProcesso::Impl::pedir(const std::string& op, json argumentos,
                                             milliseconds limite) {
  const auto prazo = std::chrono::steady_clock::now() + limite;
  auto p = std::make_shared<Pendente>();
  std::int64_t id;
  {
    std::lock_guard lk(mu);
    if (!vivo) return falha("cliente whatsapp indisponivel", Tipo::Temporario);
    id = ++proximoId;
    // Registered before the line is written, because the answer may be read before escrever
    // returns.
    pendentes[id] = p;
  }
  nlohmann::ordered_json pedido = nlohmann::ordered_json::object();
  pedido["id"] = id;
  pedido["op"] = op;
  if (argumentos.is_object()) {
    // Arguments share the object with "id" and "op", so an argument with one of those names would
    // replace it; callers must not use them.
    for (auto& [k, v] : argumentos.items()) pedido[k] = std::move(v);
  }
  const std::string linha = jsonCompacto(pedido) + "\n";
  if (auto e = escrever(linha, prazo); !e) {
    std::lock_guard lk(mu);
    pendentes.erase(id);
    // If the supervisor has already failed this entry, its reason, such as a suspension, says more
    // than the send error it caused.
    if (p->pronto && p->erro) return std::unexpected(*p->erro);
    return std::unexpected(e.error());
  }
  std::unique_lock lk(mu);
  if (!cv.wait_until(lk, prazo, [&] { return p->pronto; })) {
    // Forgotten here, so a late answer finds no entry and is ignored.
    pendentes.erase(id);
    return falha(fmt::format("cliente whatsapp nao respondeu a {} em {}", op, duracaoCurta(limite)),
                 Tipo::Temporario);
  }
  if (p->erro) return std::unexpected(*p->erro);
  return std::move(*p->ok);
}

// ---------------------------------------------------------------------------------------------

ClienteProcesso::ClienteProcesso(OpcoesClienteProcesso o, const Lancador& lancador)
    : impl_(std::make_shared<Impl>(std::move(o), lancador)) {
  // Created before the supervisor starts, since that thread polls and drains it.
  impl_->despertar = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Impl* i = impl_.get();
  // A plain pointer is enough, because the destructor joins this thread through parar() before
  // letting go of impl_.
  impl_->supervisor = std::jthread([i](std::stop_token parada) { i->rodar(std::move(parada)); });
}

// The descriptor is closed only after the supervisor was joined. A QR stream cancelled at this
// moment may still hold Impl for a while, but its request then fails, as `vivo` is false.
ClienteProcesso::~ClienteProcesso() {
  parar();
  if (impl_->despertar >= 0) ::close(impl_->despertar);
}

void ClienteProcesso::parar() {
  if (impl_->parando.exchange(true)) {
    if (impl_->supervisor.joinable()) impl_->supervisor.join();
    return;
  }
  // A stop request alone wakes only the restart sleep. The eventfd wakes the poll in lerAteFim,
  // and the notification wakes the waits on `cv`, which do not watch the token.
  impl_->supervisor.request_stop();
  const std::uint64_t um = 1;
  ssize_t r = ::write(impl_->despertar, &um, sizeof um);
  (void)r;
  {
    // The lock closes a gap: a thread that checked its condition just before the stop is already
    // waiting once mu is obtained, so it gets the notification.
    std::lock_guard lk(impl_->mu);
    impl_->cv.notify_all();  // a suspended supervisor, and a suspender waiting for it
  }
  if (impl_->supervisor.joinable()) impl_->supervisor.join();
}

// Returns once no process runs, which may take the grace time given to the child, or once the
// client is stopped. A call while already suspended returns at once.
void ClienteProcesso::suspender() {
  std::unique_lock lk(impl_->mu);
  if (impl_->suspenso || impl_->parando.load()) return;
  impl_->suspenso = true;
  // Never started: nothing to stop, and the first start will wait for retomar().
  if (impl_->aguardaInicio) return;
  // Ends a restart delay in progress, so the supervisor reaches its pause without sleeping it out.
  if (impl_->acordarEspera != nullptr) impl_->acordarEspera->request_stop();
  const std::uint64_t um = 1;
  ssize_t r = ::write(impl_->despertar, &um, sizeof um);
  (void)r;
  // The wait releases mu, which the supervisor needs to fail the pending requests and to report
  // the pause.
  impl_->cv.wait(lk, [&] { return impl_->emPausa || impl_->parando.load(); });
  lk.unlock();
  logf("[WA] cliente whatsapp suspenso");
}

// Does not wait for the new process: requests keep failing as unavailable until it is running.
void ClienteProcesso::retomar() {
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->suspenso) return;
    impl_->suspenso = false;
    impl_->cv.notify_all();
  }
  logf("[WA] cliente whatsapp retomado");
}

bool ClienteProcesso::iniciado() const {
  std::lock_guard lk(impl_->mu);
  return !impl_->aguardaInicio;
}

// Only the first call on a client started on demand has an effect. If it is suspended at that
// moment, the process still waits for retomar().
void ClienteProcesso::iniciar() {
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->aguardaInicio) return;
    impl_->aguardaInicio = false;
    impl_->cv.notify_all();
  }
  logf("[WA] primeiro pedido: o cliente whatsapp sobe");
}

bool ClienteProcesso::disponivel() const {
  std::lock_guard lk(impl_->mu);
  return impl_->disponivel;
}
// The last reported value, kept after the process ends until the next one starts; disponivel()
// tells whether it is current.
bool ClienteProcesso::estaLogado() const {
  std::lock_guard lk(impl_->mu);
  return impl_->estado.logado;
}
bool ClienteProcesso::estaConectado() const {
  std::lock_guard lk(impl_->mu);
  return impl_->estado.conectado;
}
std::optional<std::string> ClienteProcesso::jidProprio() const {
  std::lock_guard lk(impl_->mu);
  return impl_->estado.jid;
}
std::string ClienteProcesso::nomePush() const {
  std::lock_guard lk(impl_->mu);
  return impl_->estado.nome;
}

void ClienteProcesso::aoMudarEstado(std::function<void()> aviso) {
  std::lock_guard la(impl_->avisoMu);
  impl_->aviso = std::move(aviso);
}

Resultado<json> ClienteProcesso::pedir(const std::string& op, json argumentos,
                                       milliseconds limite) {
  return impl_->pedir(op, std::move(argumentos), limite);
}

int ClienteProcesso::iniciosParaTeste() const {
  std::lock_guard lk(impl_->mu);
  return impl_->inicios;
}
int ClienteProcesso::pidParaTeste() const {
  std::lock_guard lk(impl_->mu);
  return impl_->pid;
}

Resultado<> ClienteProcesso::conectar() {
  auto r = pedir("conectar", json::object(), impl_->o.limitePedido);
  if (!r) return std::unexpected(r.error());
  return {};
}

Resultado<std::shared_ptr<FluxoQr>> ClienteProcesso::fluxoQr() {
  // Holding Impl weakly avoids a cycle, since Impl itself holds the stream, and makes a cancel
  // after the client is gone do nothing.
  auto f = std::make_shared<FluxoProcesso>([c = std::weak_ptr<Impl>(impl_)] {
    if (auto i = c.lock()) (void)i->pedir("qrCancelar", json::object(), i->o.limitePedido);
  });
  std::shared_ptr<FluxoProcesso> anterior;
  {
    std::lock_guard lk(impl_->mu);
    // Installed before "qr" is asked for, because the first codes may be read before the answer to
    // the request.
    anterior = std::exchange(impl_->fluxo, f);
  }
  // The client keeps one stream: a new one ends the earlier one's task.
  impl_->fecharFluxo(std::move(anterior));
  auto r = pedir("qr", json::object(), impl_->o.limitePedido);
  if (!r) {
    {
      std::lock_guard lk(impl_->mu);
      // Another call may have put its own stream here meanwhile; only this call's stream is
      // withdrawn.
      if (impl_->fluxo == f) impl_->fluxo.reset();
    }
    f->fechar();
    return std::unexpected(r.error());
  }
  return f;
}

Resultado<std::string> ClienteProcesso::parearTelefone(const std::string& telefone) {
  auto r = pedir("parearTelefone", json{{"telefone", telefone}}, impl_->o.limitePedido);
  if (!r) return std::unexpected(r.error());
  return membroTexto(*r, "codigo");
}

Resultado<> ClienteProcesso::logout() {
  auto r = pedir("logout", json::object(), impl_->o.limitePedido);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Waits for the answer like the other requests, up to `limitePedido`, but drops a failure.
void ClienteProcesso::desconectar() {
  (void)pedir("desconectar", json::object(), impl_->o.limitePedido);
}

// A result without a "resultados" array gives an empty list, not an error, and entries that are
// not objects are skipped. Match answers by `consulta`, not by position in `numeros`.
Resultado<std::vector<ConsultaNumero>> ClienteProcesso::noWhatsApp(
    const std::vector<std::string>& numeros) {
  auto r = pedir("noWhatsApp", json{{"numeros", numeros}}, impl_->o.limitePedido);
  if (!r) return std::unexpected(r.error());
  std::vector<ConsultaNumero> v;
  auto it = r->find("resultados");
  if (it == r->end() || !it->is_array()) return v;
  for (const auto& e : *it) {
    if (!e.is_object()) continue;
    v.push_back({membroTexto(e, "consulta"), membroTexto(e, "jid"), membroBool(e, "existe")});
  }
  return v;
}

// The bytes travel through a temporary file and the request carries only its path, which keeps the
// line short.
Resultado<json> ClienteProcesso::upload(const std::string& tipo, const std::string& bytes) {
  const fs::path dir = impl_->o.dirArquivos;
  if (auto d = criarDiretorio(dir); !d) return falha("preparar arquivo de midia", d.error());
  // One generator per thread needs no lock, and 64 random bits, written as 16 hexadecimal digits,
  // keep simultaneous uploads from sharing a name.
  thread_local std::mt19937_64 aleatorio{std::random_device{}()};
  const fs::path arquivo = dir / fmt::format("midia-{:016x}", aleatorio());
  if (auto g = gravarAtomico(arquivo, bytes); !g) {
    return falha("preparar arquivo de midia", g.error());
  }
  auto r =
      pedir("upload", json{{"tipo", tipo}, {"arquivo", arquivo.string()}}, impl_->o.limiteUpload);
  std::error_code ec;
  // Removed whether the upload worked or not; the error code form keeps a failed removal from
  // throwing and hiding the result.
  fs::remove(arquivo, ec);
  return r;
}

Resultado<EnvioFeito> ClienteProcesso::enviar(const std::string& jid, const json& mensagem) {
  auto r = pedir("enviar", json{{"jid", jid}, {"mensagem", mensagem}}, impl_->o.limitePedido);
  if (!r) return std::unexpected(r.error());
  EnvioFeito e;
  e.id = membroTexto(*r, "id");
  // Also takes a fractional number, cutting the fraction: 1700000000.9 becomes 1700000000. Without
  // a number it stays 0.
  if (auto t = r->find("timestamp"); t != r->end() && t->is_number()) {
    e.timestamp = t->is_number_integer() ? t->get<std::int64_t>()
                                         : static_cast<std::int64_t>(t->get<double>());
  }
  return e;
}

Resultado<> ClienteProcesso::presenca(const std::string& jid, const std::string& estado,
                                      const std::string& midia) {
  auto r = pedir("presenca", json{{"jid", jid}, {"estado", estado}, {"midia", midia}},
                 impl_->o.limitePedido);
  if (!r) return std::unexpected(r.error());
  return {};
}

Resultado<std::optional<std::string>> ClienteProcesso::fotoPerfil(const std::string& jid) {
  auto r = pedir("fotoPerfil", json{{"jid", jid}}, impl_->o.limitePedido);
  if (!r) return std::unexpected(r.error());
  auto u = r->find("url");
  // An answer without a text "url" is a success with no picture, distinct from a request that
  // failed.
  if (u == r->end() || !u->is_string()) return std::optional<std::string>();
  return std::optional<std::string>(u->get<std::string>());
}

// Returns nullptr when the program cannot be executed or its store cannot be created, so callers
// must be ready to work without a client.
std::shared_ptr<ClienteProcesso> iniciarClienteWhatsapp(const fs::path& dirRuntime,
                                                        const fs::path& dirConfig,
                                                        const Lancador& lancador) {
  fs::path programa = dirRuntime / "whatsapp" / "cliente";
  if (auto v = lancador.variaveis().ler("ZELTO_WHATSAPP_CLIENTE")) programa = *v;
  if (::access(programa.c_str(), X_OK) != 0) {
    logf("[WA] sem cliente whatsapp ({} ausente): a instancia responde sem cliente",
         aspas(programa.string()));
    return nullptr;
  }
  const fs::path store = dirConfig / "whatsapp-store";
  if (auto d = criarDiretorio(store); !d) {
    logf("[WA] sem cliente whatsapp (store {}: {}): a instancia responde sem cliente",
         aspas(store.string()), d.error().mensagem());
    return nullptr;
  }
  OpcoesClienteProcesso o;
  o.programa = programa;
  o.argumentos = {"--store", store.string()};
  std::error_code vazio;
  // An empty store means no device data yet, so the process waits for iniciar(). If the directory
  // cannot be examined, the client starts at once.
  o.sobDemanda = fs::is_empty(store, vazio) && !vazio;
  o.dirArquivos = dirConfig / "whatsapp-midia";
  // Media files left behind by an agent that ended in the middle of an upload.
  std::error_code ec;
  // Done before the client object exists, so it cannot remove a file of an upload in progress;
  // upload() creates the directory again.
  fs::remove_all(o.dirArquivos, ec);
  logf("[WA] cliente whatsapp: {}{}", aspas(programa.string()),
       o.sobDemanda ? " (sobe no primeiro pedido: store vazia)" : "");
  return std::make_shared<ClienteProcesso>(std::move(o), lancador);
}

}  // namespace zelto::whatsapp
