// The runner's own rules, with work that waits for the test or for the stop.
#include "web/action_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/wait.h"
#include "support/fixtures.h"

namespace zrn::web {
namespace {

using State = ActionRunner::State;

// Work that says it has begun and then waits for the stop of its runner.
ActionRunner::Work untilStopped(std::atomic<int>& ended) {
  return [&ended](std::stop_token stop, const ActionRunner::Say& say) {
    say("waiting");
    waitForStop(stop);
    ++ended;
    return ActionRunner::Finished{false, "stopped"};
  };
}

ActionRunner::Work answering(std::string text, bool ok = true) {
  return [text, ok](std::stop_token, const ActionRunner::Say&) {
    return ActionRunner::Finished{ok, text};
  };
}

// Waits until every action of `runner` has ended.
bool allEnded(const ActionRunner& runner) {
  return testing::eventually([&] {
    for (const auto& o : runner.outcomes()) {
      if (o.state == State::Running) return false;
    }
    return true;
  });
}

// The end of the runner stops what still runs and waits for it: no action
// outlives the pieces it uses.
TEST(ActionRunner, ItsEndStopsEveryActionAndWaitsForIt) {
  std::atomic<int> ended{0};
  {
    ActionRunner runner(2);
    ASSERT_TRUE(runner.start("a", "wait", "begun", untilStopped(ended)));
    ASSERT_TRUE(runner.start("b", "wait", "begun", untilStopped(ended)));
    EXPECT_TRUE(testing::eventually([&] { return runner.outcome("b")->text == "waiting"; }));
    EXPECT_EQ(runner.outcome("a")->state, State::Running);
  }
  EXPECT_EQ(ended, 2);
}

// Outcomes: the latest of each key, newest first; a failure as Failed; a
// key's next action replaces it; only so many keys are kept, and forget()
// drops a finished one.
TEST(ActionRunner, KeepsTheLatestOutcomeOfEachKey) {
  ActionRunner runner(1);
  ASSERT_TRUE(runner.start("a", "ask", "begun", answering("first")));
  ASSERT_TRUE(allEnded(runner));
  ASSERT_TRUE(runner.start("b", "ask", "begun", answering("refused", false)));
  ASSERT_TRUE(allEnded(runner));
  auto all = runner.outcomes();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].key, "b");
  EXPECT_EQ(all[0].state, State::Failed);
  EXPECT_EQ(all[1].text, "first");
  EXPECT_EQ(all[1].state, State::Done);
  EXPECT_LT(all[1].id, all[0].id);

  ASSERT_TRUE(runner.start("a", "ask", "begun", answering("second")));
  ASSERT_TRUE(allEnded(runner));
  all = runner.outcomes();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].key, "a");
  EXPECT_EQ(all[0].text, "second");

  for (size_t i = 0; i < ActionRunner::kKept + 5; ++i) {
    ASSERT_TRUE(runner.start("k" + std::to_string(i), "ask", "begun", answering("x")));
    ASSERT_TRUE(allEnded(runner));
  }
  all = runner.outcomes();
  EXPECT_EQ(all.size(), ActionRunner::kKept);
  EXPECT_EQ(all.front().key, "k" + std::to_string(ActionRunner::kKept + 4));
  runner.forget(all.front().key);
  EXPECT_FALSE(runner.outcome(all.front().key));
}

// Work that throws ends as a failure and frees its key.
TEST(ActionRunner, WorkThatThrowsFailsWithItsWords) {
  ActionRunner runner(1);
  ASSERT_TRUE(runner.start("a", "ask", "begun", [](std::stop_token, const ActionRunner::Say&) {
    throw std::runtime_error("disk on fire");
    return ActionRunner::Finished{};
  }));
  ASSERT_TRUE(allEnded(runner));
  EXPECT_EQ(runner.outcome("a")->state, State::Failed);
  EXPECT_EQ(runner.outcome("a")->text, "the action failed: disk on fire");
  EXPECT_TRUE(runner.start("a", "ask", "begun", answering("again")));
}

}  // namespace
}  // namespace zrn::web
