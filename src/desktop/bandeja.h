#pragma once
// The tray icon and its menu on the user's D-Bus session bus: a status-notifier item at
// "/StatusNotifierItem" and a dbusmenu at "/MenuBar", whose labels are a live status sheet and
// whose last six items run the agent's actions. One bus thread answers every call and runs the
// actions inside them; a registration task and a status task run beside it. Any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/erro.h"
#include "base/relogio.h"
#include "desktop/icone_bandeja.h"
#include "desktop/saude.h"

namespace zelto::desktop {

struct AcoesBandeja {
  std::function<void()> abrirJanela;  // menu item 12 and the icon's activation
  std::function<void()> abrirPainel;
  std::function<void()> pausar1h;
  std::function<void()> verLog;
  std::function<void()> checarUpdate;
  std::function<void()> sair;
  std::string painelURL;     // carried, not read by the tray
  std::string arquivoDeLog;  // carried, not read by the tray
  std::string officeKey;
  std::string deviceID;
  std::function<bool()> gatewayOnline;  // may be empty: counts as offline
};

inline constexpr auto kIntervaloRegistroBandeja = std::chrono::seconds(3);
inline constexpr auto kIntervaloStatusBandeja = std::chrono::seconds(10);

struct OpcoesBandeja {
  std::string enderecoBus;     // empty: the user's session bus
  Relogio* relogio = nullptr;  // nullptr: relogioReal()
  Duracao intervaloRegistro = kIntervaloRegistroBandeja;
  Duracao intervaloStatus = kIntervaloStatusBandeja;
  // Where the menu's figures come from; empty members give empty figures and no pause.
  std::function<Saude()> coletarSaude;
  std::function<std::pair<bool, InstanteCivil>()> estaPausado;
};

// The served tray. The bus connection, its objects and its name live as long as this object;
// serve mode keeps it for the life of the process.
class Bandeja {
 public:
  ~Bandeja();
  Bandeja(const Bandeja&) = delete;
  Bandeja& operator=(const Bandeja&) = delete;

  // "org.kde.StatusNotifierItem-<pid>-1"
  const std::string& nomeNoBus() const;

  struct Impl;
  explicit Bandeja(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Connects, serves both objects, takes the bus name, starts the two tasks and logs
// "bandeja no ar: ...". Errors: "sem bus de sessao (maquina sem desktop?): ...", the bus's own
// error when an object cannot be served, "nome ... ja tomado no bus".
[[nodiscard]] Resultado<std::unique_ptr<Bandeja>> iniciarBandeja(AcoesBandeja acoes,
                                                                 OpcoesBandeja opcoes = {});

}  // namespace zelto::desktop
