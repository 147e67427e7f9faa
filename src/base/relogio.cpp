#include "base/relogio.h"

#include <condition_variable>
#include <mutex>

namespace zelto {
namespace {

class RelogioReal final : public Relogio {
 public:
  Instante agora() const override { return std::chrono::steady_clock::now(); }
  InstanteCivil agoraCivil() const override { return std::chrono::system_clock::now(); }
  bool dormirAte(std::stop_token parada, Instante prazo) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    // wait_until with the token wakes at once on a stop request.
    cv.wait_until(lk, parada, prazo, [] { return false; });
    return !parada.stop_requested();
  }
};

}  // namespace

Relogio& relogioReal() {
  static RelogioReal r;
  return r;
}

}  // namespace zelto
