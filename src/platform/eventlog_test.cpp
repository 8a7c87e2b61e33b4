#include "platform/eventlog.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zrn::platform {
namespace {

// Whatever the system makes of them, writes return, from several threads
// at once while the source is still being registered, and each gets the
// same answer: the log takes them all or this system has none.
TEST(EventLog, WritesReturnFromConcurrentThreadsWithOneAnswer) {
  EventLog log("zrn_tests");
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::vector<bool>> answers(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, &answers, t] {
        for (int i = 0; i < kEach; ++i) {
          auto type = static_cast<EventType>(i % 3);
          answers[t].push_back(
              log.write(type, 1, "thread " + std::to_string(t) + " entry " + std::to_string(i)));
        }
      });
    }
  }
  const bool first = answers[0][0];
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(answers[t].size(), static_cast<size_t>(kEach));
    for (bool a : answers[t]) EXPECT_EQ(a, first) << "thread " << t;
  }
}

}  // namespace
}  // namespace zrn::platform
