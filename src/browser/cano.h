#pragma once
// Browser tunnels: a tunnel relays every WebSocket data message between the gateway's tunnel
// endpoint and the local Playwright browser server, unread and unchanged, as a splice on the
// network loop (no thread of its own) until either side goes away. Canos owns the open-tunnel
// count (reported as the active browser contexts), caps it, and keeps the running tunnels so
// that shutdown can close them. Any thread; abrirCano blocks its caller for the two dials only.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "browser/chromium.h"
#include "rede/raizes.h"

namespace zelto::rede {
class Emenda;
class LacoRede;
}  // namespace zelto::rede

namespace zelto::browser {

struct OpcoesCanos {
  // Limit on each dial's opening (connect, proxy, TLS, upgrade). Once open, no time limit.
  std::chrono::milliseconds limiteHandshake{45000};
  // Tunnels open at once; past it "tunnel.open" is answered with a failure and nothing is dialled.
  std::int64_t maximoAbertos = 64;
  rede::AmbienteRede rede{};  // the tunnels' proxy variables and roots
};

// Called at most once per abrirCano, only when the tunnel could not be established.
using AvisarFalha = std::function<void(std::string nonce, std::string motivo)>;

// The gateway's tunnel address: gatewayUrl without its trailing "/"s, then
// "/vidudo/tunnel?nonce=" and the nonce exactly as received (not escaped).
std::string enderecoDoCano(std::string_view gatewayUrl, std::string_view nonce);

// The first 8 bytes of a nonce (all of it when shorter), as the log lines show it.
std::string_view inicioDoNonce(std::string_view nonce);

class Canos {
 public:
  // The tunnels run on `laco`, which must outlive the set.
  explicit Canos(rede::LacoRede& laco, OpcoesCanos opcoes = {});
  ~Canos();  // fecharTodos()
  Canos(const Canos&) = delete;
  Canos& operator=(const Canos&) = delete;

  // Dials the local browser server at chromium->WS, then the gateway's tunnel address for this
  // nonce, and starts the relay. Returns once the tunnel runs in the background or the failure
  // was reported through avisarFalha (absent chromium or too many tunnels: nothing is dialled;
  // local dial failed: the gateway is not dialled; gateway dial failed: the local connection is
  // closed first).
  void abrirCano(const std::string& gatewayUrl, const std::string& nonce,
                 const std::optional<Chromium>& chromium, AvisarFalha avisarFalha);

  // Tunnels open right now (the canosAbertos count): read atomically, never below 0.
  std::int64_t abertos() const;

  // Drops both network connections of every tunnel open when the call starts, and waits until
  // each has been logged and counted down with its reason. Tunnels that abrirCano establishes
  // while this runs are not affected.
  void fecharTodos();

 private:
  void encerrado(std::uint64_t id, std::string_view nonce, std::string_view motivo);

  OpcoesCanos opcoes_;
  rede::LacoRede& laco_;
  std::atomic<std::int64_t> canosAbertos_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t proximoId_ = 0;                                   // protegido por mu_
  std::map<std::uint64_t, std::shared_ptr<rede::Emenda>> canos_;  // protegido por mu_
};

}  // namespace zelto::browser
