#pragma once
// A clock that moves only when the test says so. avancar() wakes the sleepers that are due;
// esperarDormentes(n) returns once n threads sleep, so a test steps through a loop without waiting
// for real time. Any thread.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/relogio.h"

namespace zelto::teste {

class RelogioFalso final : public Relogio {
 public:
  explicit RelogioFalso(InstanteCivil civil = std::chrono::system_clock::from_time_t(1765800000))
      : civil0_(civil) {}

  Instante agora() const override {
    std::lock_guard lk(mu_);
    return Instante{} + decorrido_;
  }
  InstanteCivil agoraCivil() const override {
    std::lock_guard lk(mu_);
    return civil0_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(decorrido_);
  }
  bool dormirAte(std::stop_token parada, Instante prazo) override {
    std::unique_lock lk(mu_);
    ++dormentes_;
    cv_.notify_all();
    cv_.wait(lk, parada, [&] { return Instante{} + decorrido_ >= prazo; });
    --dormentes_;
    cv_.notify_all();
    return !parada.stop_requested();
  }

  void avancar(Duracao d) {
    std::lock_guard lk(mu_);
    decorrido_ += d;
    cv_.notify_all();
  }
  // Blocks until at least n threads are inside dormirAte; the limit only bounds a failing test,
  // and is wide because a sanitizer build under load may take seconds to get there.
  bool esperarDormentes(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(60), [&] { return dormentes_ >= n; });
  }
  int dormentes() const {
    std::lock_guard lk(mu_);
    return dormentes_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  InstanteCivil civil0_;
  Duracao decorrido_{};  // protegido por mu_
  int dormentes_ = 0;    // protegido por mu_
};

}  // namespace zelto::teste
