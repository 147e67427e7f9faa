/*
 * Shows the agent as a tray icon with a menu on the session bus and keeps it registered with the
 * desktop's watcher. iniciarBandeja connects, exports the item and menu objects and takes a bus
 * name, then starts three threads: one dispatches bus messages and runs the handlers and menu
 * actions, one registers the item, and one polls the gateway and announces status changes. They
 * share the connection under busMu, the menu under mu and the registration answer under regMu. A
 * thread that uses the bus from outside the bus thread calls acordar afterwards, so that the poll
 * is set up again.
 */
#include "desktop/bandeja.h"

#include <atomic>
#include <cassert>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <variant>

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include "base/log.h"
#include "desktop/introspeccao_bandeja.h"
#include "desktop/menu_bandeja.h"

namespace zelto::desktop {

namespace {

// registrarUmaVez gives the watcher only a bus name, and watchers then look for the item at this
// conventional path, so it can't be changed freely.
constexpr const char* kCaminhoItem = "/StatusNotifierItem";
constexpr const char* kCaminhoMenu = "/MenuBar";
constexpr const char* kInterfaceItem = "org.kde.StatusNotifierItem";
constexpr const char* kInterfaceMenu = "com.canonical.dbusmenu";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kNomeIcone = "zelto-agente";

using ValorProp = std::variant<std::string, bool>;
using Props = std::vector<std::pair<std::string, ValorProp>>;

std::string textoErroBus(int r) { return std::strerror(r < 0 ? -r : r); }

// Same clock and unit as the absolute deadline of sd_bus_get_timeout, so lacoBus can subtract one
// from the other. 2 s and 500000 ns give 2000500.
uint64_t agoraMonotonicoUs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

// The bus keeps this object's address as userdata for its handlers, so it must not move while the
// connection is open: it lives behind a unique_ptr, and only the pointer is handed on.
struct Bandeja::Impl {
  AcoesBandeja acoes;
  OpcoesBandeja opcoes;
  Relogio& relogio;
  // The icon, the title and the name are set before the threads start and only read afterwards, so
  // they need no lock.
  std::vector<std::uint8_t> icone = iconeZELTO();
  std::string titulo;
  std::string nome;

  // The bus library is not thread-safe: every use of `bus` takes busMu. The bus thread holds it
  // while it dispatches, so the handlers (and the actions they run) already hold it.
  std::mutex busMu;
  sd_bus* bus = nullptr;          // protegido por busMu
  std::string status = "Active";  // protegido por busMu
  int despertador = -1;           // eventfd that wakes the bus thread
  std::atomic<bool> parar{false};
  std::thread fioBus;

  // The menu.
  std::mutex mu;
  // Sent with both GetLayout and LayoutUpdated, so that a client can tell a new layout from the
  // one it holds. The first recalcular, before the threads start, makes it 2.
  uint32_t revisao = 1;         // protegido por mu
  std::vector<ItemMenu> itens;  // protegido por mu; filled before the bus thread starts

  // The registration call in flight (one at a time): its answer, on success the unique name of
  // the watcher that took the item. donoWatcher is the watcher name's owner as the bus last
  // announced it (empty: none, or no change seen yet); novosDonos counts the announced owners,
  // and novosDonosNoPedido is that count when the last call went out.
  std::mutex regMu;
  // The _any kind has a wait that takes a stop_token, so a stop request ends the wait without a
  // notify.
  std::condition_variable_any regCv;
  std::optional<Resultado<std::string>> regResposta;  // protegido por regMu
  std::string donoWatcher;                            // protegido por regMu
  uint64_t novosDonos = 0;                            // protegido por regMu
  uint64_t novosDonosNoPedido = 0;                    // protegido por regMu

  std::jthread registro;
  std::jthread estado;

  // relogio and titulo read the members, not the parameters, which are moved from by then. This
  // relies on opcoes being declared before relogio.
  Impl(AcoesBandeja a, OpcoesBandeja o)
      : acoes(std::move(a)), opcoes(std::move(o)), relogio(relogioOuReal(opcoes.relogio)) {
    titulo = fmt::format("ZELTO Vidudo — escritorio {}", acoes.officeKey);
  }

  // The order matters. Assigning an empty jthread requests a stop and joins, and those two tasks
  // still use the bus. Then the bus thread is told to stop and woken, as its poll may have no time
  // limit. With no thread left, the bus is closed without busMu. The checks cover a start that
  // failed halfway. Must not run on the bus thread, so not from a menu action: it would join
  // itself.
  ~Impl() {
    registro = {};
    estado = {};
    parar = true;
    acordar();
    if (fioBus.joinable()) fioBus.join();
    if (bus != nullptr) sd_bus_flush_close_unref(bus);
    if (despertador >= 0) ::close(despertador);
  }

  // Adds 1 to the eventfd, which makes the bus thread's poll return. Several calls before it wakes
  // add up and are cleared by one read, and a call made just before it polls is not lost. Needs no
  // lock.
  void acordar() const {
    if (despertador < 0) return;
    const uint64_t um = 1;
    (void)!::write(despertador, &um, sizeof um);
  }

  // ---- the menu ----------------------------------------------------------------------------

  void recalcular() {
    // The callbacks run before mu is taken, so mu is held just for the swap. From the menu
    // handlers they still run with busMu held, and a slow one delays the bus.
    EstadoMenu e;
    e.officeKey = acoes.officeKey;
    // Without a gatewayOnline callback the menu shows offline; the other two, when unset, leave
    // the defaults of EstadoMenu.
    e.online = acoes.gatewayOnline && acoes.gatewayOnline();
    if (opcoes.estaPausado) std::tie(e.pausado, e.pausadoAte) = opcoes.estaPausado();
    if (opcoes.coletarSaude) e.saude = opcoes.coletarSaude();
    auto novos = montarMenu(e);
    std::lock_guard lk(mu);
    itens = std::move(novos);
    ++revisao;
  }

  // Returns copies, so nothing points into itens once mu is released. An id out of range gets an
  // empty list, not an error.
  Props propsDe(int32_t id) {
    if (id < kPrimeiroItemMenu || id > kUltimoItemMenu) return {};
    std::lock_guard lk(mu);
    // The index below depends on the position of each entry, so separators and invisible items
    // must keep their place in the list.
    assert(itens.size() == static_cast<std::size_t>(kUltimoItemMenu));
    const ItemMenu& item = itens[id - kPrimeiroItemMenu];
    if (item.separador) return {{"type", std::string("separator")}};
    return {{"label", item.rotulo}, {"enabled", item.habilitado}, {"visible", item.visivel}};
  }

  uint32_t revisaoAtual() {
    std::lock_guard lk(mu);
    return revisao;
  }

  // Runs on the bus thread with busMu held, and the client's reply waits for it: an action should
  // be quick and must not wait for another thread that needs busMu.
  void executar(int32_t id) {
    const std::function<void()>* a = nullptr;
    switch (acaoDoItem(id)) {
      case AcaoMenu::AbrirJanela:
        a = &acoes.abrirJanela;
        break;
      case AcaoMenu::AbrirPainel:
        a = &acoes.abrirPainel;
        break;
      case AcaoMenu::Pausar1h:
        a = &acoes.pausar1h;
        break;
      case AcaoMenu::VerLog:
        a = &acoes.verLog;
        break;
      case AcaoMenu::ChecarUpdate:
        a = &acoes.checarUpdate;
        break;
      case AcaoMenu::Sair:
        a = &acoes.sair;
        break;
      case AcaoMenu::Nenhuma:
        return;
    }
    if (*a) (*a)();
  }

  // Called by the bus thread (busMu held).
  int emitirLayout() {
    // The 0 is the root item, so clients take the whole menu as changed.
    return sd_bus_emit_signal(bus, kCaminhoMenu, kInterfaceMenu, "LayoutUpdated", "ui",
                              revisaoAtual(), int32_t{0});
  }

  // ---- the tasks ---------------------------------------------------------------------------

  void lacoBus() {
    // Each turn dispatches what is pending under busMu, then sleeps with the lock free so that the
    // other threads can use the bus. It ends on parar or when the connection fails.
    for (;;) {
      int fd = -1;
      int eventos = 0;
      uint64_t prazo = UINT64_MAX;
      {
        std::lock_guard lk(busMu);
        int r = 0;
        // One call does one step and returns more than 0 while there may be more to do. Sleeping
        // before it returns 0 could leave messages already read into memory unhandled, with
        // nothing on the socket to wake the poll.
        do {
          r = sd_bus_process(bus, nullptr);
        } while (r > 0);
        if (r < 0) {
          logf("bandeja: conexao com o bus de sessao caiu: {}", textoErroBus(r));
          return;
        }
        // What to wait for changes with each dispatch or send, so it is asked here, after the last
        // step and under the same lock. If another thread uses the bus after this, the values are
        // stale until acordar brings the loop round again.
        fd = sd_bus_get_fd(bus);
        eventos = sd_bus_get_events(bus);
        if (sd_bus_get_timeout(bus, &prazo) < 0) prazo = UINT64_MAX;
      }
      if (parar) return;
      // revents starts at 0, so a poll that fails or is interrupted looks like one without events
      // and the next turn tries again.
      pollfd p[2] = {{fd, static_cast<short>(eventos < 0 ? POLLIN : eventos), 0},
                     {despertador, POLLIN, 0}};
      int ms = -1;
      if (prazo != UINT64_MAX) {
        const uint64_t agora = agoraMonotonicoUs();
        // Rounded up, so the poll does not end just short of the deadline and spin: 1500 us left
        // gives 2 ms, 1000 us gives 1. A deadline already past gives 0 and poll returns at once;
        // with no deadline ms stays -1 and it waits without limit.
        const uint64_t falta = prazo > agora ? (prazo - agora + 999) / 1000 : 0;
        ms = static_cast<int>(std::min<uint64_t>(falta, INT_MAX));
      }
      ::poll(p, 2, ms);
      if (p[1].revents & POLLIN) {
        // Resets the counter; left unread, the eventfd would stay readable and the poll would
        // never sleep again.
        uint64_t lixo = 0;
        (void)!::read(despertador, &lixo, sizeof lixo);
      }
      if (parar) return;
    }
  }

  // Called on the bus thread with the answer to the registration call, or with an error that
  // sd-bus makes itself when none comes in time. Stores the outcome and wakes registrarUmaVez.
  static int respostaRegistro(sd_bus_message* m, void* dados, sd_bus_error*) {
    auto* self = static_cast<Impl*>(dados);
    Resultado<std::string> resposta;
    if (sd_bus_message_is_method_error(m, nullptr)) {
      const sd_bus_error* e = sd_bus_message_get_error(m);
      resposta = std::unexpected(Erro(e != nullptr && e->message != nullptr ? e->message
                                      : e != nullptr && e->name != nullptr  ? e->name
                                                                           : "erro sem descricao"));
    } else if (sd_bus_message_peek_type(m, nullptr, nullptr) > 0) {
      // Registration returns no values, so a reply that carries one is not counted as success and
      // registrar tries again.
      resposta = std::unexpected(Erro("resposta inesperada com valores"));
    } else {
      // The sender is the unique name of the connection that answered, such as :1.42, not the
      // well-known name that was called. lacoRegistro compares it with donoWatcher.
      const char* dono = sd_bus_message_get_sender(m);
      resposta = std::string(dono != nullptr ? dono : "");
    }
    {
      // busMu is already held here, so the order is busMu, then regMu. The registration task never
      // holds both, and must not take busMu while it has regMu.
      std::lock_guard lk(self->regMu);
      self->regResposta = std::move(resposta);
    }
    self->regCv.notify_all();
    return 1;
  }

  // NameOwnerChanged of the watcher's name, on the bus thread.
  static int donoMudou(sd_bus_message* m, void* dados, sd_bus_error*) {
    auto* self = static_cast<Impl*>(dados);
    const char* nomeBus = nullptr;
    const char* antigo = nullptr;
    const char* novo = nullptr;
    if (sd_bus_message_read(m, "sss", &nomeBus, &antigo, &novo) < 0) return 0;
    if (std::string_view(nomeBus) != kWatcher) return 0;
    {
      std::lock_guard lk(self->regMu);
      // novo is empty when the name is left without an owner: that clears donoWatcher but does not
      // count as a new owner.
      self->donoWatcher = novo;
      if (*novo != '\0') ++self->novosDonos;
    }
    self->regCv.notify_all();
    return 0;
  }

  // One registration call: the unique name of the watcher that took the item, or the failure;
  // nothing when stopped.
  std::optional<Resultado<std::string>> registrarUmaVez(std::stop_token parada) {
    {
      // Both must come before the call goes out: an old answer left here would be taken for the
      // new one, and an owner that appears while the call is out has to count as new.
      std::lock_guard lk(regMu);
      regResposta.reset();
      novosDonosNoPedido = novosDonos;
    }
    {
      std::lock_guard lk(busMu);
      // No slot is kept, so the pending call belongs to the bus, which ~Impl closes while `this`
      // is still valid. A late answer after a stop therefore does no harm.
      const int r = sd_bus_call_method_async(bus, nullptr, kWatcher, "/StatusNotifierWatcher",
                                             kWatcher, "RegisterStatusNotifierItem",
                                             &Impl::respostaRegistro, this, "s", nome.c_str());
      // A call that can't be sent is reported like a refusal, so registrar waits and tries again.
      if (r < 0) return Resultado<std::string>(std::unexpected(Erro(textoErroBus(r))));
    }
    // The bus thread may be in a poll set up before this call, unaware of its reply timeout and of
    // bytes still to be sent.
    acordar();
    std::unique_lock lk(regMu);
    // False means stopped with no answer; an answer that is already there is returned even if a
    // stop was requested.
    if (!regCv.wait(lk, parada, [&] { return regResposta.has_value(); })) return std::nullopt;
    return regResposta;
  }

  // Tries every intervaloRegistro until a watcher takes the item; nothing when stopped.
  std::optional<std::string> registrar(std::stop_token parada, bool jaRegistrado) {
    for (int tentativa = 1;; ++tentativa) {
      auto r = registrarUmaVez(parada);
      // The outer optional is empty on a stop, which ends the task; an Erro inside it is a failed
      // try, which leads to another.
      if (!r) return std::nullopt;
      if (*r) return **r;
      // Logs tries 1, 10, 20 and so on.
      if (tentativa == 1 || tentativa % 10 == 0) {
        logf("bandeja: {} ainda nao respondeu ({}) — tentativa {}", kWatcher, r->error().mensagem(),
             tentativa);
      }
      // A desktop that starts its panel a little after the agent is normal: say there is no tray
      // only after half a minute without one.
      if (tentativa == 10 && !jaRegistrado) {
        // Comes up at most once per tray: after a first registration the desktop is known to have
        // a watcher, and its absence may just be a restart.
        logar(
            "bandeja: este desktop nao mostra icones na bandeja do sistema, entao o icone do "
            "ZELTO nao aparece; o agente segue trabalhando. Para ver o estado desta maquina, "
            "rode: zelto-vidudo -janela");
      }
      if (!relogio.dormir(parada, opcoes.intervaloRegistro)) return std::nullopt;
    }
  }

  // Registers the item, then again each time the watcher's name gets a new owner: a panel that
  // restarts comes back as a new connection that has never heard of the item.
  void lacoRegistro(std::stop_token parada) {
    for (bool jaRegistrado = false;; jaRegistrado = true) {
      auto dono = registrar(parada, jaRegistrado);
      if (!dono) return;
      if (jaRegistrado) {
        logf("bandeja: item {} registrado de novo no {} ({})", nome, kWatcher, *dono);
      } else {
        logf("bandeja: item {} registrado no {}", nome, kWatcher);
      }
      // An owner announced while the call was out may be the one that answered it.
      std::unique_lock lk(regMu);
      // Suppose 3 owners were counted at the call and 4 now. If the fourth is :1.42 and :1.42 also
      // sent the answer, it has the item and the wait goes on; if the answer came from :1.17, the
      // new owner lacks the item and the loop registers again.
      if (!regCv.wait(lk, parada,
                      [&] { return novosDonos != novosDonosNoPedido && donoWatcher != *dono; })) {
        return;
      }
    }
  }

  void lacoStatus(std::stop_token parada) {
    // Matches the initial "Active", so the first check announces nothing unless the gateway is
    // down.
    bool anterior = true;
    // Each deadline is a fixed step after the one before, so the time spent in a check does not
    // add up as drift.
    Instante proximo = relogio.agora() + opcoes.intervaloStatus;
    while (relogio.dormirAte(parada, proximo)) {
      proximo += opcoes.intervaloStatus;
      // Asked before busMu is taken, so a slow answer does not hold up the bus thread.
      const bool online = acoes.gatewayOnline && acoes.gatewayOnline();
      if (online == anterior) continue;
      anterior = online;
      {
        std::lock_guard lk(busMu);
        // Has to change before the signals: sd_bus_emit_properties_changed reads the value through
        // itemPropriedade while it builds its message.
        status = online ? "Active" : "Passive";
        sd_bus_emit_properties_changed(bus, kCaminhoItem, kInterfaceItem, "Status", nullptr);
        sd_bus_emit_signal(bus, kCaminhoItem, kInterfaceItem, "NewStatus", "s", status.c_str());
      }
      // Called after busMu is released, so the bus thread does not wake only to wait for the lock.
      acordar();
    }
  }
};

namespace {

using Impl = Bandeja::Impl;

// Valid for the handlers of the two vtables, which iniciarBandeja registers with the Impl;
// introspeccao gets a text instead.
Impl* de(void* dados) { return static_cast<Impl*>(dados); }

// Returning 0 passes other calls on to the vtable on the same path. Introspect is answered here
// with the prepared text, before sd-bus would generate its own.
int introspeccao(sd_bus_message* m, void* dados, sd_bus_error*) {
  if (!sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Introspectable", "Introspect")) {
    return 0;
  }
  return sd_bus_reply_method_return(m, "s", static_cast<const char*>(dados));
}

// Writes an array with a single pixmap. As in the other writers, the first negative result is
// passed up, and sd-bus turns it into an error reply when a handler returns it.
int anexarPixmaps(sd_bus_message* r, const std::vector<std::uint8_t>& icone) {
  int e = sd_bus_message_open_container(r, 'a', "(iiay)");
  if (e < 0) return e;
  if ((e = sd_bus_message_open_container(r, 'r', "iiay")) < 0) return e;
  if ((e = sd_bus_message_append(r, "ii", kLadoIcone, kLadoIcone)) < 0) return e;
  if ((e = sd_bus_message_append_array(r, 'y', icone.data(), icone.size())) < 0) return e;
  if ((e = sd_bus_message_close_container(r)) < 0) return e;
  return sd_bus_message_close_container(r);
}

// A variant needs the type of its content ahead of the value, and sd-bus reads a "b" from the
// arguments as an int.
int anexarValor(sd_bus_message* r, const ValorProp& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    return sd_bus_message_append(r, "v", "s", s->c_str());
  }
  return sd_bus_message_append(r, "v", "b", static_cast<int>(std::get<bool>(v)));
}

int anexarProps(sd_bus_message* r, const Props& props) {
  int e = sd_bus_message_open_container(r, 'a', "{sv}");
  if (e < 0) return e;
  for (const auto& [k, v] : props) {
    if ((e = sd_bus_message_open_container(r, 'e', "sv")) < 0) return e;
    if ((e = sd_bus_message_append(r, "s", k.c_str())) < 0) return e;
    if ((e = anexarValor(r, v)) < 0) return e;
    if ((e = sd_bus_message_close_container(r)) < 0) return e;
  }
  return sd_bus_message_close_container(r);
}

// (id, props, no children), as the contents of an open "(ia{sv}av)" struct or variant.
int anexarItemSemFilhos(sd_bus_message* r, int32_t id, const Props& props) {
  int e = sd_bus_message_open_container(r, 'r', "ia{sv}av");
  if (e < 0) return e;
  if ((e = sd_bus_message_append(r, "i", id)) < 0) return e;
  if ((e = anexarProps(r, props)) < 0) return e;
  // Opened and closed at once: the signature requires the list of children even when it is empty.
  if ((e = sd_bus_message_open_container(r, 'a', "v")) < 0) return e;
  if ((e = sd_bus_message_close_container(r)) < 0) return e;
  return sd_bus_message_close_container(r);
}

// Releases a reply on each return path, early ones included. Sending takes its own reference, and
// unref accepts null, so this holds even when the message was never created.
struct Mensagem {
  sd_bus_message* m = nullptr;
  ~Mensagem() { sd_bus_message_unref(m); }
};

// ---- item ------------------------------------------------------------------------------------

int itemActivate(sd_bus_message* m, void* dados, sd_bus_error*) {
  // The click position is read and ignored. The reply goes out after abrirJanela returns, so the
  // caller waits for it.
  int32_t x = 0;
  int32_t y = 0;
  int e = sd_bus_message_read(m, "ii", &x, &y);
  if (e < 0) return e;
  if (de(dados)->acoes.abrirJanela) de(dados)->acoes.abrirJanela();
  return sd_bus_reply_method_return(m, "");
}

// Gives the caller an empty success, where leaving the method out would give an error.
int itemNada(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

// Runs with busMu held: on the bus thread when a client reads a property, or on the status thread
// while the change is announced. That is what protects status. A property added to the vtable
// needs a branch here that writes exactly the type declared there.
int itemPropriedade(sd_bus*, const char*, const char*, const char* nome, sd_bus_message* r,
                    void* dados, sd_bus_error*) {
  Impl* b = de(dados);
  const std::string_view p = nome;
  if (p == "Category") return sd_bus_message_append(r, "s", "ApplicationStatus");
  if (p == "Id") return sd_bus_message_append(r, "s", kNomeIcone);
  if (p == "Title") return sd_bus_message_append(r, "s", b->titulo.c_str());
  if (p == "Status") return sd_bus_message_append(r, "s", b->status.c_str());
  if (p == "IconName") return sd_bus_message_append(r, "s", kNomeIcone);
  if (p == "IconPixmap") return anexarPixmaps(r, b->icone);
  // Hosts that honour this open the menu on a plain click instead of calling Activate.
  if (p == "ItemIsMenu") return sd_bus_message_append(r, "b", 1);
  if (p == "Menu") return sd_bus_message_append(r, "o", kCaminhoMenu);
  if (p == "ToolTip") {
    // The fields must follow the signature: icon name, pixmaps, title, description.
    int e = sd_bus_message_open_container(r, 'r', "sa(iiay)ss");
    if (e < 0) return e;
    if ((e = sd_bus_message_append(r, "s", kNomeIcone)) < 0) return e;
    if ((e = anexarPixmaps(r, b->icone)) < 0) return e;
    const std::string desc = "dispositivo " + b->acoes.deviceID;
    if ((e = sd_bus_message_append(r, "ss", b->titulo.c_str(), desc.c_str())) < 0) return e;
    return sd_bus_message_close_container(r);
  }
  return -ENOENT;
}

// sd-bus keeps a pointer to this table, so it must outlive the connection. CONST lets clients
// cache a value for good: if the title or icon ever has to change, its flag must change too.
// Status is the one that announces changes, from lacoStatus.
const sd_bus_vtable kVtableItem[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Activate", "ii", "", itemActivate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", itemNada, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ContextMenu", "ii", "", itemNada, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", itemNada, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_PROPERTY("Category", "s", itemPropriedade, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", itemPropriedade, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", itemPropriedade, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", itemPropriedade, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("IconName", "s", itemPropriedade, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", itemPropriedade, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", itemPropriedade, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ItemIsMenu", "b", itemPropriedade, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", itemPropriedade, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END};

// ---- menu ------------------------------------------------------------------------------------

int menuGetLayout(sd_bus_message* m, void* dados, sd_bus_error*) {
  Impl* b = de(dados);
  int32_t pai = 0;
  int32_t profundidade = 0;
  int e = sd_bus_message_read(m, "ii", &pai, &profundidade);
  if (e < 0) return e;
  // The list of wanted property names is skipped and the depth is not used: the reply carries all
  // properties of each item it includes.
  if ((e = sd_bus_message_skip(m, "as")) < 0) return e;
  Mensagem r;
  if ((e = sd_bus_message_new_method_return(m, &r.m)) < 0) return e;
  // The revision and the items are read under separate locks but still belong together: once the
  // threads run, only the AboutToShow handlers change them, on this same thread.
  if ((e = sd_bus_message_append(r.m, "u", b->revisaoAtual())) < 0) return e;
  if (pai != 0) {
    if ((e = anexarItemSemFilhos(r.m, pai, b->propsDe(pai))) < 0) return e;
    return sd_bus_message_send(r.m);
  }
  if ((e = sd_bus_message_open_container(r.m, 'r', "ia{sv}av")) < 0) return e;
  if ((e = sd_bus_message_append(r.m, "i", int32_t{0})) < 0) return e;
  // Tells the client that the root has children to show.
  if ((e = anexarProps(r.m, {{"children-display", std::string("submenu")}})) < 0) return e;
  if ((e = sd_bus_message_open_container(r.m, 'a', "v")) < 0) return e;
  for (int32_t id = kPrimeiroItemMenu; id <= kUltimoItemMenu; ++id) {
    // The children are an array of variants, so each struct is wrapped in one, unlike the root,
    // which is a bare struct.
    if ((e = sd_bus_message_open_container(r.m, 'v', "(ia{sv}av)")) < 0) return e;
    if ((e = anexarItemSemFilhos(r.m, id, b->propsDe(id))) < 0) return e;
    if ((e = sd_bus_message_close_container(r.m)) < 0) return e;
  }
  if ((e = sd_bus_message_close_container(r.m)) < 0) return e;
  if ((e = sd_bus_message_close_container(r.m)) < 0) return e;
  return sd_bus_message_send(r.m);
}

// The array read here belongs to the message, so the ids are copied out. n is in bytes: 12 bytes
// make 3 ids.
int lerIds(sd_bus_message* m, std::vector<int32_t>& ids) {
  const void* p = nullptr;
  size_t n = 0;
  int e = sd_bus_message_read_array(m, 'i', &p, &n);
  if (e < 0) return e;
  const auto* v = static_cast<const int32_t*>(p);
  ids.assign(v, v + n / sizeof(int32_t));
  return 0;
}

int menuGetGroupProperties(sd_bus_message* m, void* dados, sd_bus_error*) {
  Impl* b = de(dados);
  std::vector<int32_t> ids;
  int e = lerIds(m, ids);
  if (e < 0) return e;
  if ((e = sd_bus_message_skip(m, "as")) < 0) return e;
  // An empty request means the whole menu. Ids that don't exist still get an entry, with no
  // properties.
  if (ids.empty()) {
    for (int32_t id = kPrimeiroItemMenu; id <= kUltimoItemMenu; ++id) ids.push_back(id);
  }
  Mensagem r;
  if ((e = sd_bus_message_new_method_return(m, &r.m)) < 0) return e;
  if ((e = sd_bus_message_open_container(r.m, 'a', "(ia{sv})")) < 0) return e;
  for (int32_t id : ids) {
    if ((e = sd_bus_message_open_container(r.m, 'r', "ia{sv}")) < 0) return e;
    if ((e = sd_bus_message_append(r.m, "i", id)) < 0) return e;
    if ((e = anexarProps(r.m, b->propsDe(id))) < 0) return e;
    if ((e = sd_bus_message_close_container(r.m)) < 0) return e;
  }
  if ((e = sd_bus_message_close_container(r.m)) < 0) return e;
  return sd_bus_message_send(r.m);
}

int menuGetProperty(sd_bus_message* m, void* dados, sd_bus_error*) {
  int32_t id = 0;
  const char* nome = nullptr;
  int e = sd_bus_message_read(m, "is", &id, &nome);
  if (e < 0) return e;
  for (const auto& [k, v] : de(dados)->propsDe(id)) {
    if (k != nome) continue;
    Mensagem r;
    if ((e = sd_bus_message_new_method_return(m, &r.m)) < 0) return e;
    if ((e = anexarValor(r.m, v)) < 0) return e;
    return sd_bus_message_send(r.m);
  }
  // An unknown item or property gets an empty text rather than an error.
  return sd_bus_reply_method_return(m, "v", "s", "");
}

// Reads one (id, eventId, data, timestamp) and runs the item's action on "clicked".
int lerEExecutarEvento(sd_bus_message* m, Impl* b) {
  int32_t id = 0;
  const char* evento = nullptr;
  uint32_t quando = 0;
  int e = sd_bus_message_read(m, "is", &id, &evento);
  if (e < 0) return e;
  // Unused fields are consumed too, or menuEventGroup could not leave this struct and go on to the
  // next event.
  if ((e = sd_bus_message_skip(m, "v")) < 0) return e;
  if ((e = sd_bus_message_read(m, "u", &quando)) < 0) return e;
  // Comes after the last read, so an event that can't be read in full runs nothing. Other events,
  // such as "hovered", are accepted and ignored.
  if (std::string_view(evento) == "clicked") b->executar(id);
  return 0;
}

int menuEvent(sd_bus_message* m, void* dados, sd_bus_error*) {
  int e = lerEExecutarEvento(m, de(dados));
  if (e < 0) return e;
  return sd_bus_reply_method_return(m, "");
}

int menuEventGroup(sd_bus_message* m, void* dados, sd_bus_error*) {
  int e = sd_bus_message_enter_container(m, 'a', "(isvu)");
  if (e < 0) return e;
  // Above 0 for each event, 0 at the end, negative on failure. Actions run as the events are read:
  // if the third one fails, the first two have already run.
  while ((e = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
    if ((e = lerEExecutarEvento(m, de(dados))) < 0) return e;
    if ((e = sd_bus_message_exit_container(m)) < 0) return e;
  }
  if (e < 0) return e;
  if ((e = sd_bus_message_exit_container(m)) < 0) return e;
  // The 0 is the number of elements: the list of ids not found is sent empty whatever ids came.
  return sd_bus_reply_method_return(m, "ai", 0);
}

// After startup, this and its group form are what refresh the menu. It is rebuilt whole whatever
// the id; the signal carries the new revision, and the 1 in the reply tells the client to fetch
// the layout again.
int menuAboutToShow(sd_bus_message* m, void* dados, sd_bus_error*) {
  int32_t id = 0;
  int e = sd_bus_message_read(m, "i", &id);
  if (e < 0) return e;
  de(dados)->recalcular();
  if ((e = de(dados)->emitirLayout()) < 0) return e;
  return sd_bus_reply_method_return(m, "b", 1);
}

int menuAboutToShowGroup(sd_bus_message* m, void* dados, sd_bus_error*) {
  std::vector<int32_t> ids;
  int e = lerIds(m, ids);
  if (e < 0) return e;
  // One rebuild serves the whole group, so all ids received are sent back as needing an update.
  de(dados)->recalcular();
  if ((e = de(dados)->emitirLayout()) < 0) return e;
  Mensagem r;
  if ((e = sd_bus_message_new_method_return(m, &r.m)) < 0) return e;
  if ((e = sd_bus_message_append_array(r.m, 'i', ids.data(), ids.size() * sizeof(int32_t))) < 0) {
    return e;
  }
  if ((e = sd_bus_message_append(r.m, "ai", 0)) < 0) return e;
  return sd_bus_message_send(r.m);
}

int menuPropriedade(sd_bus*, const char*, const char*, const char* nome, sd_bus_message* r, void*,
                    sd_bus_error*) {
  const std::string_view p = nome;
  if (p == "Version") return sd_bus_message_append(r, "u", uint32_t{3});
  if (p == "TextDirection") return sd_bus_message_append(r, "s", "ltr");
  if (p == "Status") return sd_bus_message_append(r, "s", "normal");
  // Zero elements, an empty list of paths.
  if (p == "IconThemePath") return sd_bus_message_append(r, "as", 0);
  return -ENOENT;
}

// sd-bus checks a call's signature against this table before it runs the handler, so a change here
// must be matched by the handler's reads and its reply.
const sd_bus_vtable kVtableMenu[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", menuGetLayout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", menuGetGroupProperties,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", menuGetProperty, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", menuEvent, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", menuEventGroup, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", menuAboutToShow, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", menuAboutToShowGroup,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_PROPERTY("Version", "u", menuPropriedade, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", menuPropriedade, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", menuPropriedade, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", menuPropriedade, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END};

// The bus's own error, as it is.
Erro erroBus(int r) { return Erro(textoErroBus(r)); }

}  // namespace

Bandeja::Bandeja(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as unique_ptr needs to delete it. ~Impl stops the threads
// and closes the bus.
Bandeja::~Bandeja() = default;
const std::string& Bandeja::nomeNoBus() const { return impl_->nome; }

// The threads start after the last step that returns an error, so an early return only has to drop
// b, and ~Impl releases what was opened.
Resultado<std::unique_ptr<Bandeja>> iniciarBandeja(AcoesBandeja acoes, OpcoesBandeja opcoes) {
  // The menu actions are required; the gateway, pause and health callbacks may be missing and are
  // checked where they are used.
  if (!acoes.abrirJanela || !acoes.abrirPainel || !acoes.pausar1h || !acoes.verLog ||
      !acoes.checarUpdate || !acoes.sair) {
    return falha("bandeja: faltam acoes do menu", Tipo::Invalido);
  }
  auto b = std::make_unique<Impl>(std::move(acoes), std::move(opcoes));

  // No other thread exists yet: busMu is not needed until the bus thread starts.
  int r = 0;
  // With an explicit address the connection is built by hand. It must be marked as a bus client
  // before it starts, or sd-bus would skip the greeting that gives it a unique name.
  if (b->opcoes.enderecoBus.empty()) {
    r = sd_bus_open_user(&b->bus);
  } else if ((r = sd_bus_new(&b->bus)) >= 0 &&
             (r = sd_bus_set_address(b->bus, b->opcoes.enderecoBus.c_str())) >= 0 &&
             (r = sd_bus_set_bus_client(b->bus, 1)) >= 0) {
    r = sd_bus_start(b->bus);
  }
  if (r < 0) {
    return falha("sem bus de sessao (maquina sem desktop?)", erroBus(r));
  }

  // propsDe indexes the list, so it is filled before a client can ask for the menu.
  b->recalcular();

  if ((r = sd_bus_add_object_vtable(b->bus, nullptr, kCaminhoItem, kInterfaceItem, kVtableItem,
                                    b.get())) < 0 ||
      (r = sd_bus_add_object(b->bus, nullptr, kCaminhoItem, introspeccao,
                             const_cast<char*>(kIntrospeccaoItem))) < 0) {
    return std::unexpected(erroBus(r));
  }
  if ((r = sd_bus_add_object_vtable(b->bus, nullptr, kCaminhoMenu, kInterfaceMenu, kVtableMenu,
                                    b.get())) < 0 ||
      (r = sd_bus_add_object(b->bus, nullptr, kCaminhoMenu, introspeccao,
                             const_cast<char*>(kIntrospeccaoMenu))) < 0) {
    return std::unexpected(erroBus(r));
  }

  // Process 4321 gets org.kde.StatusNotifierItem-4321-1. The pid keeps two agents apart; a second
  // tray in the same process would ask for the same name and fail with EEXIST.
  b->nome = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
  r = sd_bus_request_name(b->bus, b->nome.c_str(), 0);
  if (r == -EEXIST) return falha(fmt::format("nome {} ja tomado no bus", b->nome));
  // EALREADY means this connection already owns the name, which is as good as success.
  if (r < 0 && r != -EALREADY) return std::unexpected(erroBus(r));

  // Installed before the registration task starts, so no change of the watcher's owner is missed.
  r = sd_bus_add_match(b->bus, nullptr,
                       "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                       "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                       "arg0='org.kde.StatusNotifierWatcher'",
                       &Impl::donoMudou, b.get());
  if (r < 0) return std::unexpected(erroBus(r));

  // Non-blocking, so a read of an empty counter or a write to a full one can't hang a thread;
  // CLOEXEC keeps it out of programs the agent starts.
  b->despertador = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (b->despertador < 0) return std::unexpected(erroBus(-errno));

  // The threads keep the raw pointer because b is moved into the Bandeja below; the object itself
  // stays where it is.
  Impl* p = b.get();
  p->fioBus = std::thread([p] { p->lacoBus(); });
  p->registro = std::jthread([p](std::stop_token t) { p->lacoRegistro(std::move(t)); });
  p->estado = std::jthread([p](std::stop_token t) { p->lacoStatus(std::move(t)); });
  logf("bandeja no ar: {} (menu em {})", p->nome, kCaminhoMenu);
  return std::make_unique<Bandeja>(std::move(b));
}

}  // namespace zelto::desktop
