#pragma once
// The client process's QR stream: the "qr" items of the one open pairing, handed in order to
// whoever follows the stream, then its end. Items that arrive before anybody follows are kept
// until then. Any thread; the follower is called on the thread that delivers, under the
// stream's lock, so it must neither block nor call back into the stream.

#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "whatsapp/cliente.h"

namespace zelto::whatsapp {

class FluxoProcesso final : public FluxoQr {
 public:
  // `pedirCancelamento` asks the client to close the stream; it may block on a round trip.
  explicit FluxoProcesso(std::function<void()> pedirCancelamento);

  void seguir(std::function<void(std::optional<ItemQr>)> receber) override;
  void cancelar() override;

  // From the client's reading thread.
  void entregar(ItemQr i);
  void fechar();
  bool fechado() const;

 private:
  std::function<void()> pedirCancelamento_;
  mutable std::mutex mu_;
  std::function<void(std::optional<ItemQr>)> receber_;  // protegido por mu_
  std::deque<ItemQr> itens_;                            // protegido por mu_: not yet handed
  bool fechado_ = false;                                // protegido por mu_
  bool fimEntregue_ = false;                            // protegido por mu_
};

}  // namespace zelto::whatsapp
