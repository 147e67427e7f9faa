/*
 * Waits for a deadline, a token or a stop, then takes one release from its manifest to a running
 * process. The waiter and those who offer tokens share a flag and a pointer under mu_; the pointer
 * lets a token cut the sleep short. A check calls fechar only after the signature, the version,
 * the refused list and the folder have been accepted, so an earlier refusal interrupts nothing.
 * The loop's thread blocks in aplicar while an install runs.
 */
#include "atualizador/laco.h"

#include <cassert>
#include <cstdlib>

#include "atualizador/unidade.h"
#include "base/formato.h"
#include "base/log.h"

namespace zelto::atualizador {

bool PedidoDeChecagem::oferecer() {
  std::lock_guard lk(mu_);
  if (pendente_) return false;
  pendente_ = true;
  // acordar_ points into the waiter's stack frame. Holding mu_ keeps it alive during this call,
  // since esperar needs mu_ to clear the pointer before it returns.
  if (acordar_ != nullptr) acordar_->request_stop();
  return true;
}

bool PedidoDeChecagem::tomar() {
  std::lock_guard lk(mu_);
  return std::exchange(pendente_, false);
}

PedidoDeChecagem::Despertar PedidoDeChecagem::esperar(Relogio& relogio, std::stop_token parada,
                                                      Instante prazo) {
  std::stop_source acordar;
  {
    std::lock_guard lk(mu_);
    // A token left while nobody slept is answered without sleeping. Setting acordar_ under the
    // same lock leaves no gap in which an offer is missed here and also fails to wake the sleep.
    if (std::exchange(pendente_, false)) return Despertar::Pedido;
    acordar_ = &acordar;
  }
  {
    // Fires at once if the stop was already requested. Its destructor waits for a callback in
    // progress, so none touches acordar after this block.
    std::stop_callback junto(parada, [&acordar] { acordar.request_stop(); });
    relogio.dormirAte(acordar.get_token(), prazo);
  }
  std::lock_guard lk(mu_);
  acordar_ = nullptr;
  // A stop wins over a token that arrived during the sleep; that token stays pending.
  if (parada.stop_requested()) return Despertar::Parada;
  if (std::exchange(pendente_, false)) return Despertar::Pedido;
  return Despertar::Prazo;
}

LacoAtualizacao::LacoAtualizacao(rede::ClienteHttp& http, OpcoesLaco o)
    : http_(http),
      o_(std::move(o)),
      relogio_(relogioOuReal(o_.relogio)),
      pedido_((assert(o_.pedido != nullptr), *o_.pedido)),
      instalador_([this] {
        // Reads o_ and relogio_, so both must stay declared before instalador_. A clock already
        // set in the install options is kept.
        OpcoesInstalacao i = o_.instalacao;
        if (i.relogio == nullptr) i.relogio = &relogio_;
        return i;
      }()) {
  if (!o_.sair) o_.sair = [](int status) { std::_Exit(status); };
  if (!o_.entregarUnidade) {
    o_.entregarUnidade = [](pid_t pid) {
      auto r = entregarUnidade(pid);
      if (!r) {
        logf("unidade systemd: a versao nova (pid {}) nao virou o processo principal: {}", pid,
             r.error().mensagem());
      } else if (*r) {
        logf("unidade systemd: o processo principal agora e o pid {}", pid);
      }
    };
  }
}

void LacoAtualizacao::verificarUmaVez(const identidade::Config& cfg,
                                      const std::function<void()>& fechar,
                                      const std::function<void()>& retomar) {
  if (instalador_.emAtualizacao().load()) return;
  auto r = buscarManifesto(http_, cfg, o_.chaveTexto, o_.instalacao.release);
  if (!r) {
    logf("checagem de atualizacao: {}", r.error().mensagem());
    return;
  }
  const Manifesto& m = r->manifesto;
  if (compararVersao(m.Versao, instalador_.versao()) <= 0) return;
  if (instalador_.lerRecusadas().contains(m.Versao)) {
    if (avisadas_.insert(m.Versao).second) {
      logf(
          "versao {} ja falhou em subir nesta maquina e esta na lista de recusadas — nao sera "
          "tentada de novo (publique uma versao maior)",
          m.Versao);
    }
    return;
  }
  // An install that cannot even write its files must not take the channel and the browser down,
  // and must not say so again every cycle.
  if (auto t = instalador_.verificarTerreno(m); !t) {
    std::string& antes = adiadas_[m.Versao];
    if (antes != t.error().mensagem()) {
      antes = t.error().mensagem();
      logf(
          "atualizacao para {} adiada, nada foi parado: a pasta do programa nao aceita a troca "
          "({})",
          m.Versao, antes);
    }
    return;
  }
  // Forgotten once the folder accepts the install, so the same reason is logged again if it comes
  // back.
  adiadas_.erase(m.Versao);
  logf(
      "ATUALIZACAO DISPONIVEL: {} -> {} (canal={} publicado={} chaveId={}) — assinatura Ed25519 "
      "CONFERIDA",
      instalador_.versao(), m.Versao, m.Canal, m.PublicadoEm, r->chaveId);
  if (fechar) fechar();
  auto a = instalador_.aplicar(http_, cfg, m, r->chaveId);
  if (a) {
    // Must precede sair, which by default never returns; the return below serves a replacement
    // that does.
    o_.entregarUnidade(instalador_.pidNovaVersao());
    o_.sair(0);
    return;
  }
  logf("atualizacao para {} nao vingou: {}", m.Versao, a.error().mensagem());
  // An install cut short by the process's own end brings nothing back.
  if (retomar && !a.error().tem(Tipo::Cancelado)) retomar();
}

void LacoAtualizacao::rodar(std::stop_token parada, const std::function<identidade::Config()>& cfg,
                            Duracao intervalo, const std::function<void()>& fechar,
                            const std::function<void()>& retomar) {
  if (auto k = chavePublica(o_.chaveTexto); !k) {
    logf("auto-update DESLIGADO: {}", k.error().mensagem());
    return;
  }
  logf("auto-update ligado: canal estavel em {}, checagem a cada {}", cfg().BackendURL,
       duracaoCurta(intervalo));
  for (;;) {
    // The deadline counts from now: without a request, the first check comes one full interval
    // after the start, and a slow check delays the next.
    switch (pedido_.esperar(relogio_, parada, relogio_.agora() + intervalo)) {
      case PedidoDeChecagem::Despertar::Parada:
        return;
      case PedidoDeChecagem::Despertar::Pedido:
        logf("checagem de atualizacao adiantada (pedida na bandeja)");
        break;
      case PedidoDeChecagem::Despertar::Prazo:
        break;
    }
    verificarUmaVez(cfg(), fechar, retomar);
  }
}

}  // namespace zelto::atualizador
