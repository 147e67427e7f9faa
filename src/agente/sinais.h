#pragma once
// SIGINT and SIGTERM in serve mode, taken by one thread that waits for them (sigwait) while every
// other thread keeps them blocked. Until armar() a signal keeps its default effect (the process
// ends by it); once armed, the action runs instead. Build the object on the main thread before
// any other thread starts, as threads inherit the blocked mask. armar: any thread.

#include <atomic>
#include <functional>
#include <thread>

#include <signal.h>

namespace zelto::agente {

class VigiaSinais {
 public:
  // `acao` runs on the watching thread with the signal's number, once armed.
  explicit VigiaSinais(std::function<void(int)> acao);
  // Stops the watching thread and gives the calling thread its former mask back.
  ~VigiaSinais();
  VigiaSinais(const VigiaSinais&) = delete;
  VigiaSinais& operator=(const VigiaSinais&) = delete;

  void armar() { armado_.store(true); }
  bool armado() const { return armado_.load(); }

 private:
  void vigiar();

  std::function<void(int)> acao_;
  sigset_t conjunto_{};
  sigset_t anterior_{};
  std::atomic<bool> armado_{false};
  std::atomic<bool> parando_{false};
  std::thread fio_;  // last: starts once the members above are ready
};

}  // namespace zelto::agente
