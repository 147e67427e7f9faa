#pragma once
// The clock every timer goes through, so tests can drive time. agora() reads the steady clock
// (intervals), agoraCivil() the system clock (stored dates), dormirAte() sleeps until a deadline
// or a stop request. Any thread.

#include <chrono>
#include <stop_token>

namespace zelto {

using Duracao = std::chrono::steady_clock::duration;
using Instante = std::chrono::steady_clock::time_point;
using InstanteCivil = std::chrono::system_clock::time_point;

class Relogio {
 public:
  virtual ~Relogio() = default;
  virtual Instante agora() const = 0;
  virtual InstanteCivil agoraCivil() const = 0;
  // Returns false when a stop was requested before the deadline.
  virtual bool dormirAte(std::stop_token parada, Instante prazo) = 0;
  bool dormir(std::stop_token parada, Duracao d) { return dormirAte(parada, agora() + d); }
};

// The real clock; one instance serves the whole process.
Relogio& relogioReal();
// The clock an options struct names, the real one when it names none (nullptr).
inline Relogio& relogioOuReal(Relogio* r) { return r != nullptr ? *r : relogioReal(); }

}  // namespace zelto
