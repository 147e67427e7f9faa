// A tunnel is a splice of two connections with a once-guarded close, kept in the set until that
// close has run. The connections belong to the splice; the set only keeps a handle to close it.

#include "browser/cano.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/formato.h"
#include "base/log.h"
#include "rede/emenda.h"
#include "rede/websocket.h"

namespace zelto::browser {

namespace {

constexpr const char* kRotuloServidor = "servidor";  // reads the gateway
constexpr const char* kRotuloChromium = "chromium";  // reads the local browser server

}  // namespace

std::string enderecoDoCano(std::string_view gatewayUrl, std::string_view nonce) {
  return fmt::format("{}/vidudo/tunnel?nonce={}", semBarraFinal(gatewayUrl), nonce);
}

std::string_view inicioDoNonce(std::string_view nonce) { return nonce.substr(0, 8); }

Canos::Canos(rede::LacoRede& laco, OpcoesCanos opcoes) : opcoes_(opcoes), laco_(laco) {}

Canos::~Canos() { fecharTodos(); }

std::int64_t Canos::abertos() const { return canosAbertos_.load(); }

void Canos::abrirCano(const std::string& gatewayUrl, const std::string& nonce,
                      const std::optional<Chromium>& chromium, AvisarFalha avisarFalha) {
  auto avisar = [&](std::string motivo) {
    if (avisarFalha) avisarFalha(nonce, std::move(motivo));
  };
  if (!chromium) {
    avisar("vidudo sem Chromium (rodando com -sem-browser)");
    return;
  }
  // abrirCano runs on the channel's reader, one at a time, so the count cannot rise meanwhile.
  if (canosAbertos_.load() >= opcoes_.maximoAbertos) {
    avisar(fmt::format("limite de {} tuneis abertos atingido", opcoes_.maximoAbertos));
    return;
  }
  const std::string endereco = enderecoDoCano(gatewayUrl, nonce);

  rede::OpcoesWs op;
  op.limiteHandshake = opcoes_.limiteHandshake;
  op.rede = opcoes_.rede;
  auto local = rede::ConexaoWs::discar(laco_, chromium->WS, op);
  if (!local) {
    avisar(fmt::format("launchServer local nao respondeu: {}", local.error().erro.mensagem()));
    return;
  }
  auto gateway = rede::ConexaoWs::discar(laco_, endereco, op);
  if (!gateway) {
    local->reset();  // closes it
    avisar(fmt::format("tunel recusado pelo gateway (HTTP {}): {}", gateway.error().statusHttp,
                       gateway.error().erro.mensagem()));
    return;
  }

  logf("cano aberto nonce={}\u2026 servidor <-> Chromium local", paraLog(inicioDoNonce(nonce)));
  canosAbertos_.fetch_add(1);

  // The splice may end before it is stored below: the set's lock is held across its start, and
  // its end takes the same lock to drop it.
  std::lock_guard lk(mu_);
  const std::uint64_t id = proximoId_++;
  canos_[id] = rede::emendar(
      std::move(*gateway), std::move(*local), [this, id, nonce](const rede::FimEmenda& fim) {
        const char* rotulo = fim.lado == rede::LadoEmenda::A ? kRotuloServidor : kRotuloChromium;
        encerrado(id, nonce, fim.naEscrita ? fmt::format("{} (escrita)", rotulo) : rotulo);
      });
}

void Canos::encerrado(std::uint64_t id, std::string_view nonce, std::string_view motivo) {
  canosAbertos_.fetch_sub(1);
  logf("cano fechado nonce={}\u2026 ({})", paraLog(inicioDoNonce(nonce)), motivo);
  std::shared_ptr<rede::Emenda> fim;
  std::lock_guard lk(mu_);
  if (auto it = canos_.find(id); it != canos_.end()) {
    fim = std::move(it->second);
    canos_.erase(it);
  }
  cv_.notify_all();  // under the lock: fecharTodos may destroy the set as soon as it sees this
}

void Canos::fecharTodos() {
  std::vector<std::uint64_t> ids;
  std::vector<std::shared_ptr<rede::Emenda>> todos;
  std::unique_lock lk(mu_);
  for (auto& [id, e] : canos_) {
    ids.push_back(id);
    todos.push_back(e);
  }
  lk.unlock();
  for (auto& e : todos) e->fechar();
  todos.clear();
  lk.lock();
  cv_.wait(lk, [&] {
    for (auto id : ids) {
      if (canos_.contains(id)) return false;
    }
    return true;
  });
}

}  // namespace zelto::browser
