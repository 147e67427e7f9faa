#pragma once
// A set of background tasks owned by one object: each task runs on its own thread, finished ones
// are reaped when the next starts, and the destructor asks every task to stop and joins them all,
// so no task outlives what it uses. Any thread.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace zelto {

class ConjuntoTarefas {
 public:
  ConjuntoTarefas() = default;
  ~ConjuntoTarefas();
  ConjuntoTarefas(const ConjuntoTarefas&) = delete;
  ConjuntoTarefas& operator=(const ConjuntoTarefas&) = delete;

  // Starts `tarefa` on a thread of its own; its token is signalled when the set is destroyed.
  void iniciar(std::function<void(std::stop_token)> tarefa);
  // Tasks started and not yet reaped (finished ones are reaped by iniciar and by this call).
  std::size_t emAndamento();

 private:
  struct Tarefa {
    std::atomic<bool> terminou{false};
    std::jthread fio;
  };
  void colher();  // under mu_

  std::mutex mu_;
  std::list<std::unique_ptr<Tarefa>> tarefas_;  // protegido por mu_
};

}  // namespace zelto
