#include "base/pool.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace zelto {
namespace {

TEST(PoolTarefasTest, RecusaAlemDaFilaERodaTudoQueAceitou) {
  std::mutex mu;
  std::condition_variable cv;
  bool soltar = false;
  std::atomic<int> feitas = 0;
  auto presa = [&] {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return soltar; });
    ++feitas;
  };
  int aceitas = 0;
  {
    PoolTarefas pool(2, 3);
    // Two run (once the workers take them) and three wait; the rest is refused at once.
    for (int i = 0; i < 20; ++i) aceitas += pool.tentar(presa) ? 1 : 0;
    EXPECT_GE(aceitas, 3);
    EXPECT_LE(aceitas, 5);
    EXPECT_EQ(pool.pendentes(), static_cast<std::size_t>(aceitas));
    {
      std::lock_guard lk(mu);
      soltar = true;
    }
    cv.notify_all();
  }  // the destructor runs every accepted task before joining
  EXPECT_EQ(feitas.load(), aceitas);
}

}  // namespace
}  // namespace zelto
