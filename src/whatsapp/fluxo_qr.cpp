/*
 * Passes QR items straight to the follower, or queues them until `seguir` installs one, then sends
 * `nullopt` as the end mark. Hand-over happens under the same mutex as the queue, so a new item
 * cannot overtake a stored one.
 */
#include "whatsapp/fluxo_qr.h"

#include <utility>

namespace zelto::whatsapp {

FluxoProcesso::FluxoProcesso(std::function<void()> pedirCancelamento)
    : pedirCancelamento_(std::move(pedirCancelamento)) {}

void FluxoProcesso::seguir(std::function<void(std::optional<ItemQr>)> receber) {
  std::lock_guard lk(mu_);
  receber_ = std::move(receber);
  if (!receber_) return;
  while (!itens_.empty()) {
    receber_(std::move(itens_.front()));
    itens_.pop_front();
  }
  // A stream closed with nobody following still owes its end; the flag gives it to the first
  // follower and to no later one.
  if (fechado_ && !fimEntregue_) {
    fimEntregue_ = true;
    receber_(std::nullopt);
  }
}

void FluxoProcesso::cancelar() {
  if (fechado()) return;
  // `mu_` is free here, so a client that closes the stream during this call can enter `fechar`
  // without deadlock.
  if (pedirCancelamento_) pedirCancelamento_();
  // Closed here too: a client that ignores the order must not keep the stream open.
  fechar();
}

void FluxoProcesso::entregar(ItemQr i) {
  std::lock_guard lk(mu_);
  if (fechado_) return;
  if (receber_) {
    receber_(std::move(i));
  } else {
    itens_.push_back(std::move(i));
  }
}

void FluxoProcesso::fechar() {
  std::lock_guard lk(mu_);
  if (fechado_) return;
  fechado_ = true;
  if (receber_) {
    fimEntregue_ = true;
    receber_(std::nullopt);
  }
}

bool FluxoProcesso::fechado() const {
  std::lock_guard lk(mu_);
  return fechado_;
}

}  // namespace zelto::whatsapp
