#include "intake/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#endif

#include "support/fixtures.h"

namespace zrn {
namespace {

// Holds tasks until opened. (Not std::latch: on MinGW its wait can miss
// the wake-up.)
class Gate {
 public:
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(TaskPool, BurstQueuesOnBoundedWorkersAndAllComplete) {
  std::atomic<int> running{0}, maxRunning{0}, done{0};
  Gate release;
  {
    TaskPool pool(3);
    for (int i = 0; i < 2000; ++i) {
      pool.submit("f" + std::to_string(i), [&] {
        int now = ++running;
        int seen = maxRunning.load();
        while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
        }
        release.wait();
        --running;
        ++done;
      });
    }
    EXPECT_TRUE(pool.isQueued("f1999"));
    EXPECT_FALSE(pool.isQueued("unknown"));
    release.open();
    while (done.load() < 2000) std::this_thread::yield();
    EXPECT_FALSE(pool.isQueued("f1999"));
  }
  EXPECT_LE(maxRunning.load(), 3);
}

// Records the order in which tasks ran; waits (bounded) for a count.
class RunOrder {
 public:
  std::function<void()> task(int id) {
    return [this, id] {
      std::lock_guard lock(mu_);
      ids_.push_back(id);
    };
  }
  std::vector<int> await(size_t n) {
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard lock(mu_);
        if (ids_.size() >= n) return ids_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mu_);
    return ids_;
  }

 private:
  std::mutex mu_;
  std::vector<int> ids_;
};

// A timed task waits in the pool, not on a worker: with one worker, work
// queued after it runs first; due timed tasks run in the order of their
// times and before queued work.
TEST(TaskPool, TimedTasksHoldNoWorkerAndRunInTimeOrder) {
  using namespace std::chrono_literals;
  RunOrder order;
  Gate release;
  TaskPool pool(1);
  pool.submitAt(std::chrono::steady_clock::now() + std::chrono::hours(1), order.task(0));
  pool.submit("a", order.task(1));
  EXPECT_EQ(order.await(1), std::vector<int>({1}));

  pool.submit("block", [&] { release.wait(); });
  auto now = std::chrono::steady_clock::now();
  pool.submit("b", order.task(4));
  pool.submitAt(now + 20ms, order.task(3));
  pool.submitAt(now, order.task(2));
  std::this_thread::sleep_until(now + 30ms);  // both timed tasks are due
  release.open();
  EXPECT_EQ(order.await(4), std::vector<int>({1, 2, 3, 4}));
}

TEST(TaskPool, StopMakesTimedTasksDueAtOnce) {
  RunOrder order;
  std::stop_source stop;
  TaskPool pool(2, stop.get_token());
  pool.submitAt(std::chrono::steady_clock::now() + std::chrono::hours(1), order.task(1));
  pool.submit("a", order.task(2));
  EXPECT_EQ(order.await(1), std::vector<int>({2}));
  stop.request_stop();
  EXPECT_EQ(order.await(2), std::vector<int>({2, 1}));
  // After the stop a timed task still runs (so that what it holds is let go).
  pool.submitAt(std::chrono::steady_clock::now() + std::chrono::hours(1), order.task(3));
  EXPECT_EQ(order.await(3), std::vector<int>({2, 1, 3}));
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

// An agent that runs for years starts a thread per hold: those whose tasks
// ended are joined at the next start, not kept until the stop.
TEST(BackgroundTasks, EndedTasksAreJoinedWhenTheNextStarts) {
  BackgroundTasks tasks;
  std::atomic<int> ran{0};
  for (int i = 0; i < 200; ++i) {
    tasks.spawn([&] { ++ran; });
    ASSERT_TRUE(testing::eventually([&] { return ran.load() == i + 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  tasks.spawn([] {});
  EXPECT_LE(tasks.size(), 3u);
  tasks.joinAll();
  EXPECT_EQ(tasks.size(), 0u);
}

}  // namespace
}  // namespace zrn

namespace zrn {
namespace {

// A pool set to one worker runs its tasks one at a time, however many are
// queued; the terminal's exchanges rely on that.
TEST(TaskPoolWorkers, OneWorkerRunsOneTaskAtATime) {
  TaskPool pool(16);
  pool.setWorkers(0);  // below one means one
  std::atomic<int> running{0}, most{0}, done{0};
  for (int i = 0; i < 20; ++i) {
    pool.submit("", [&] {
      int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Busy for a moment, so that tasks overlap when workers allow.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      --running;
      ++done;
    });
  }
  ASSERT_TRUE(testing::eventually([&] { return done.load() == 20; }));
  EXPECT_EQ(most.load(), 1);
}

// A pool whose workers give way runs its tasks below the priority of the
// thread that made it, and only its own threads: a mistake here would slow
// the whole agent, the terminal's turns included.
struct ThreadLook {
  int priority = 0;  // higher runs first
  std::string name;  // empty where the system cannot tell
};

ThreadLook lookAtThisThread() {
  ThreadLook look;
#ifdef _WIN32
  look.priority = GetThreadPriority(GetCurrentThread());
#else
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  look.priority = -::getpriority(PRIO_PROCESS, tid);
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::getline(comm, look.name);
#endif
  return look;
}

ThreadLook lookInPool(TaskPool& pool) {
  std::promise<ThreadLook> seen;
  pool.submit("look", [&] { seen.set_value(lookAtThisThread()); });
  return seen.get_future().get();
}

TEST(TaskPoolWorkers, GivingWayLowersOnlyThePoolsThreads) {
  const ThreadLook caller = lookAtThisThread();
  TaskPool givesWay(2, {}, {.name = "zrn-test-low", .givesWay = true});
  TaskPool normal(2, {}, {.name = "zrn-test-normal"});
  const ThreadLook low = lookInPool(givesWay);
  const ThreadLook same = lookInPool(normal);
  EXPECT_LT(low.priority, caller.priority);
  EXPECT_EQ(same.priority, caller.priority);
  EXPECT_EQ(lookAtThisThread().priority, caller.priority) << "the caller was lowered";
#ifndef _WIN32
  EXPECT_EQ(low.name, "zrn-test-low");
  EXPECT_EQ(same.name, "zrn-test-normal");
#endif
}

}  // namespace
}  // namespace zrn
