#pragma once
// Browser tunnels: a tunnel relays every WebSocket data message between the gateway's tunnel
// endpoint and the local Playwright browser server, unread and unchanged, on two pump threads of
// its own until either side goes away. Canos owns the open-tunnel count (reported as the active
// browser contexts) and the running tunnels, so that shutdown can close and join them.
// Any thread; abrirCano blocks its caller for the two dials only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/chromium.h"

namespace zelto::browser {

struct OpcoesCanos {
  // Limit on each dial's opening (connect, proxy, TLS, upgrade). Once open, no time limit.
  std::chrono::milliseconds limiteHandshake{45000};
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
  explicit Canos(OpcoesCanos opcoes = {});
  ~Canos();  // fecharTodos()
  Canos(const Canos&) = delete;
  Canos& operator=(const Canos&) = delete;

  // Dials the local browser server at chromium->WS, then the gateway's tunnel address for this
  // nonce, and starts the relay. Returns once the tunnel runs in the background or the failure
  // was reported through avisarFalha (absent chromium: nothing is dialled; local dial failed: the
  // gateway is not dialled; gateway dial failed: the local connection is closed first).
  void abrirCano(const std::string& gatewayUrl, const std::string& nonce,
                 const std::optional<Chromium>& chromium, AvisarFalha avisarFalha);

  // Tunnels open right now (the canosAbertos count): read atomically, never below 0.
  std::int64_t abertos() const;

  // Drops both network connections of every tunnel open when the call starts, and waits for
  // their pumps to end (each tunnel is logged and counted down with its pump's reason). Tunnels
  // that abrirCano establishes while this runs are not affected.
  void fecharTodos();

 private:
  struct Cano;
  void recolherEncerrados();

  OpcoesCanos opcoes_;
  std::atomic<std::int64_t> canosAbertos_{0};
  std::mutex mu_;
  std::vector<std::unique_ptr<Cano>> canos_;  // protegido por mu_; started, not yet joined
};

}  // namespace zelto::browser
