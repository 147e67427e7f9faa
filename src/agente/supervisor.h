#pragma once
// The reconnect loop of serve mode: runs control channel sessions one after another with a
// growing wait between quick failures, holds off while an update is being installed, and returns
// when a session ends in a way that must stop the agent. One thread (the main one).

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "base/erro.h"
#include "base/relogio.h"

namespace zelto::agente {

struct OpcoesSupervisor {
  Duracao atrasoInicial = std::chrono::seconds(2);
  // The wait doubles while it is under this, so the series is 2, 4, 8, 16, 32, 32 ...
  Duracao limiteDobra = std::chrono::seconds(30);
  // A session that lasted longer than this restarts the series.
  Duracao sessaoLonga = std::chrono::seconds(60);
  Duracao esperaAtualizacao = std::chrono::seconds(1);
};

struct PassoReconexao {
  Duracao espera;
  Duracao proximoAtraso;
};
// The wait after a session that lasted `duracaoSessao`, given the current delay, and the delay
// that follows it.
PassoReconexao atrasoReconexao(Duracao atraso, Duracao duracaoSessao,
                               const OpcoesSupervisor& o = {});

// The whole fatal log line when the session's error must stop the agent, else nullopt: a session
// that ended Recusado (the gateway refused the device) or NaoEncontrado (the device key cannot
// be read from the vault).
std::optional<std::string> textoFatal(const Erro& erroSessao);

// Runs `sessao` until one ends fatally and returns that fatal outcome (its text is the log line).
// Logs "canal caiu" with the wait before each retry and calls marcarGateway(false) after each
// non-fatal end. With a stop request it returns a Cancelado error.
Erro supervisionar(const std::function<Erro()>& sessao, Relogio& relogio,
                   const std::atomic<bool>& emAtualizacao,
                   const std::function<void(bool)>& marcarGateway, const OpcoesSupervisor& o = {},
                   std::stop_token parada = {});

}  // namespace zelto::agente
