#include "base/tarefas.h"

namespace zelto {

ConjuntoTarefas::~ConjuntoTarefas() {
  // Joined outside the lock and until none is left: a task still running may start another one
  // on its way out.
  for (;;) {
    std::list<std::unique_ptr<Tarefa>> todas;
    {
      std::lock_guard lk(mu_);
      if (tarefas_.empty()) return;
      todas.swap(tarefas_);
    }
    for (auto& t : todas) t->fio.request_stop();
    for (auto& t : todas) {
      if (t->fio.joinable()) t->fio.join();
    }
  }
}

void ConjuntoTarefas::iniciar(std::function<void(std::stop_token)> tarefa) {
  auto t = std::make_unique<Tarefa>();
  Tarefa* p = t.get();
  std::lock_guard lk(mu_);
  colher();
  tarefas_.push_back(std::move(t));
  p->fio = std::jthread([p, f = std::move(tarefa)](std::stop_token parada) {
    f(parada);
    p->terminou.store(true, std::memory_order_release);
  });
}

std::size_t ConjuntoTarefas::emAndamento() {
  std::lock_guard lk(mu_);
  colher();
  return tarefas_.size();
}

void ConjuntoTarefas::colher() {
  for (auto it = tarefas_.begin(); it != tarefas_.end();) {
    if ((*it)->terminou.load(std::memory_order_acquire)) {
      // Its function has returned; the join only waits for the thread's last instructions.
      (*it)->fio.join();
      it = tarefas_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace zelto
