#pragma once
// Waits for a condition with a deadline instead of sleeping a fixed time. The default deadline
// only bounds a failing test: it is wide because a sanitizer build under load can be slow.

#include <chrono>
#include <thread>

namespace zelto::teste {

template <class Pred>
bool esperarAte(Pred pred, std::chrono::milliseconds limite = std::chrono::seconds(30)) {
  const auto fim = std::chrono::steady_clock::now() + limite;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= fim) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace zelto::teste
