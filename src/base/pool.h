#pragma once
// A fixed pool of worker threads with a bounded queue, for work that blocks (a request handler,
// a backend call). Past the bound a task is refused at once, so that the caller can answer "busy"
// instead of piling up threads or memory. Any thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zelto {

class PoolTarefas {
 public:
  // `fios` threads take tasks from a queue that holds at most `fila` tasks waiting.
  PoolTarefas(std::size_t fios, std::size_t fila);
  // Runs every task already accepted, then joins the threads.
  ~PoolTarefas();
  PoolTarefas(const PoolTarefas&) = delete;
  PoolTarefas& operator=(const PoolTarefas&) = delete;

  // Queues the task; false when the queue is full (the task is not run).
  [[nodiscard]] bool tentar(std::function<void()> tarefa);
  // Tasks accepted and not yet finished (waiting or running).
  std::size_t pendentes() const;

 private:
  void trabalhar();

  const std::size_t capacidade_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> fila_;  // protegido por mu_
  std::size_t rodando_ = 0;                 // protegido por mu_
  bool fim_ = false;                        // protegido por mu_
  std::vector<std::jthread> fios_;          // last: joined before the queue goes away
};

}  // namespace zelto
