#include "agente/sinais.h"

#include <pthread.h>

namespace zelto::agente {

VigiaSinais::VigiaSinais(std::function<void(int)> acao) : acao_(std::move(acao)) {
  sigemptyset(&conjunto_);
  sigaddset(&conjunto_, SIGINT);
  sigaddset(&conjunto_, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &conjunto_, &anterior_);
  fio_ = std::thread([this] { vigiar(); });
}

VigiaSinais::~VigiaSinais() {
  parando_.store(true);
  // Wakes sigwait with a signal meant for that thread alone; seen as the order to stop.
  ::pthread_kill(fio_.native_handle(), SIGTERM);
  fio_.join();
  ::pthread_sigmask(SIG_SETMASK, &anterior_, nullptr);
}

void VigiaSinais::vigiar() {
  for (;;) {
    int sinal = 0;
    if (::sigwait(&conjunto_, &sinal) != 0) continue;
    if (parando_.load()) return;
    if (armado_.load()) {
      acao_(sinal);
      continue;
    }
    // Not armed yet: what the signal would have done without us. Ignored when the process was
    // started with it ignored; otherwise the default effect, which ends the process by it.
    struct sigaction atual {};
    if (::sigaction(sinal, nullptr, &atual) == 0 && atual.sa_handler == SIG_IGN) continue;
    ::signal(sinal, SIG_DFL);
    sigset_t so;
    sigemptyset(&so);
    sigaddset(&so, sinal);
    ::pthread_sigmask(SIG_UNBLOCK, &so, nullptr);
    ::raise(sinal);
  }
}

}  // namespace zelto::agente
