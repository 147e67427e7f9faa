#pragma once
// A splice of two WebSocket connections on the network loop: every whole data message read from
// one side is written to the other, text as text and binary as binary, byte for byte. Each
// direction reads its next message only once the previous one has been written (backpressure);
// control frames are answered by each connection for its own peer and never relayed. Any thread.

#include <functional>
#include <memory>

#include "base/erro.h"
#include "rede/websocket.h"

namespace zelto::rede {

// Which side a failure came from: the side whose read failed, or the side whose message could not
// be written to the other (naEscrita).
enum class LadoEmenda { A, B };
struct FimEmenda {
  LadoEmenda lado = LadoEmenda::A;
  bool naEscrita = false;
  Erro erro{""};
};

class Emenda {
 public:
  virtual ~Emenda() = default;
  // Drops both connections; the read that then fails ends the splice through aoFim as any
  // other failure would. Any thread, any number of times.
  virtual void fechar() = 0;
};

// Starts relaying between a and b, both dialled on the same shared LacoRede (not a loop of their
// own). On the first failure of either direction aoFim runs once, on the loop's thread, and both
// connections are closed (no close frame). The splice keeps the connections until both directions
// have stopped; the handle only lets its owner close it early.
std::shared_ptr<Emenda> emendar(std::unique_ptr<ConexaoWs> a, std::unique_ptr<ConexaoWs> b,
                                std::function<void(const FimEmenda&)> aoFim);

}  // namespace zelto::rede
