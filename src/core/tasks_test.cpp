/*
 * Checks that a burst larger than the pool waits in the queue, and that joining covers threads
 * started by other tasks.
 */
#include "core/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

namespace zrn {
namespace {

TEST(TaskPool, BurstQueuesOnBoundedWorkersAndAllComplete) {
  std::atomic<int> running{0}, maxRunning{0}, done{0};
  std::latch release(1);
  {
    TaskPool pool(3);
    for (int i = 0; i < 2000; ++i) {
      pool.submit("f" + std::to_string(i), [&] {
        int now = ++running;
        int seen = maxRunning.load();
        // A failed exchange reloads seen, so the peak is never lowered.
        while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
        }
        release.wait();
        --running;
        ++done;
      });
    }
    // The latch holds each started task, so at most 3 of 2000 have left the queue.
    EXPECT_TRUE(pool.isQueued("f1999"));
    EXPECT_FALSE(pool.isQueued("unknown"));
    release.count_down();
    while (done.load() < 2000) std::this_thread::yield();
    EXPECT_FALSE(pool.isQueued("f1999"));
  }
  EXPECT_LE(maxRunning.load(), 3);
}

TEST(BackgroundTasks, JoinAllAlsoJoinsTasksStartedByTasks) {
  std::atomic<int> ran{0};
  BackgroundTasks tasks;
  tasks.spawn([&] {
    ++ran;
    tasks.spawn([&] { ++ran; });
  });
  tasks.joinAll();
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace zrn
