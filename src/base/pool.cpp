/*
 * Workers take tasks in arrival order, with mu_ guarding the queue, the running count and the stop
 * flag but released while a task runs.
 */
#include "base/pool.h"

#include <cassert>

namespace zelto {

PoolTarefas::PoolTarefas(std::size_t fios, std::size_t fila) : capacidade_(fila) {
  assert(fios > 0);
  fios_.reserve(fios);
  for (std::size_t i = 0; i < fios; ++i) fios_.emplace_back([this] { trabalhar(); });
}

PoolTarefas::~PoolTarefas() {
  {
    std::lock_guard lk(mu_);
    fim_ = true;
  }
  cv_.notify_all();
  fios_.clear();
}

bool PoolTarefas::tentar(std::function<void()> tarefa) {
  {
    std::lock_guard lk(mu_);
    // Running tasks do not count here: one thread with fila 2 can hold three, one running and two
    // waiting.
    if (fim_ || fila_.size() >= capacidade_) return false;
    fila_.push_back(std::move(tarefa));
  }
  cv_.notify_one();
  return true;
}

std::size_t PoolTarefas::pendentes() const {
  std::lock_guard lk(mu_);
  return fila_.size() + rodando_;
}

void PoolTarefas::trabalhar() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return fim_ || !fila_.empty(); });
    // While tasks remain after fim_, the loop goes on, so the destructor's join waits for them.
    if (fila_.empty()) return;  // only once fim_ is set
    auto tarefa = std::move(fila_.front());
    fila_.pop_front();
    ++rodando_;
    lk.unlock();
    tarefa();
    tarefa = nullptr;  // whatever it captured goes before the count says it is done
    lk.lock();
    --rodando_;
  }
}

}  // namespace zelto
