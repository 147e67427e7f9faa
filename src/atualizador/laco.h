#pragma once
// The update loop of serve mode: checks the stable channel every interval, or at once when the
// tray asks through its PedidoDeChecagem, and installs a newer version that has not failed here
// before. Its own thread; the request queue from any thread.

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>

#include "identidade/config.h"

#include "atualizador/instalacao.h"
#include "base/relogio.h"

namespace zelto::atualizador {

// A queue of capacity one for "check now" tokens: a token offered while one is pending is dropped.
class PedidoDeChecagem {
 public:
  // False when a token was already pending (the new one is dropped). Never blocks.
  bool oferecer();
  // Takes the pending token, if any.
  bool tomar();

  enum class Despertar { Prazo, Pedido, Parada };
  // Sleeps until `prazo`, a token (taken) or a stop, whichever comes first.
  Despertar esperar(Relogio& relogio, std::stop_token parada, Instante prazo);

 private:
  std::mutex mu_;
  bool pendente_ = false;                // protegido por mu_
  std::stop_source* acordar_ = nullptr;  // protegido por mu_: the waiter's, while it sleeps
};

struct OpcoesLaco {
  std::string chaveTexto{kChavePublicaRelease};
  Relogio* relogio = nullptr;  // nullptr: relogioReal()
  // Required: the queue the tray's "check for an update" offers to; it outlives the loop.
  PedidoDeChecagem* pedido = nullptr;
  // Ends the process once an update confirmed; tests record the status instead.
  std::function<void(int)> sair{};  // empty: std::_Exit
  // Before that exit: makes the confirmed new version (its pid) the login unit's main process.
  std::function<void(pid_t)> entregarUnidade{};  // empty: the systemd hand-over, when under one
  OpcoesInstalacao instalacao{};
};

class LacoAtualizacao {
 public:
  // Manifests and artefacts are fetched through `http`.
  LacoAtualizacao(rede::ClienteHttp& http, OpcoesLaco o);
  LacoAtualizacao(const LacoAtualizacao&) = delete;
  LacoAtualizacao& operator=(const LacoAtualizacao&) = delete;

  // One check, as after a wait: fetch and verify, compare, skip refused versions, check that the
  // program's folder can take the install (if not: logged once per version and cause, and
  // nothing is stopped), stop what the new version must not share through `fechar` (channel,
  // browser, WhatsApp client), install; ends the process on a confirmed install, and brings back
  // what `fechar` stopped through `retomar` on a failed one.
  void verificarUmaVez(const identidade::Config& cfg, const std::function<void()>& fechar,
                       const std::function<void()>& retomar = {});

  // Runs until a stop, or returns at once when the release key is unusable. `cfg` is read
  // before every check, so a renewed certificate is picked up.
  void rodar(std::stop_token parada, const std::function<identidade::Config()>& cfg,
             Duracao intervalo, const std::function<void()>& fechar,
             const std::function<void()>& retomar = {});

  Instalador& instalador() { return instalador_; }

 private:
  rede::ClienteHttp& http_;
  OpcoesLaco o_;
  Relogio& relogio_;
  PedidoDeChecagem& pedido_;
  Instalador instalador_;
  std::set<std::string> avisadas_;  // refused versions already logged; the loop's thread only
  // Per version, the last reason its folder could not take it, as logged; the loop's thread only.
  std::map<std::string, std::string> adiadas_;
};

}  // namespace zelto::atualizador
