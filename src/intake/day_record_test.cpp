/*
 * Checks the in-memory day record through its public calls alone: reports go in, and a snapshot
 * for a given day shows what was kept. The cases cover a record that was never activated, reports
 * that arrive between activate() and replace(), and the change to a new day. Days are passed as
 * text, so the outcome doesn't hang on today's date.
 */
#include "intake/day_record.h"

#include <gtest/gtest.h>

namespace zrn {
namespace {

using Clock = std::chrono::system_clock;

// `second` counts from the clock's epoch, so a higher value is a newer sale and the order is
// fixed.
FiledSale sale(const std::string& day, const std::string& name, int second = 0) {
  return {
      Clock::time_point{} + std::chrono::seconds(second), day, name, "N-" + name, 1.5, true, ""};
}

TEST(DayRecord, RecordsNothingUntilThePageStarts) {
  DayRecord record;
  record.archived(sale("2025-03-14", "A.INP"));
  record.filedAsError({Clock::now(), "2025-03-14", "E.INP", "Parse error: x"});
  EXPECT_FALSE(record.active());
  auto s = record.snapshot("2025-03-14");
  EXPECT_EQ(s.archived, 0);
  EXPECT_TRUE(s.sales.empty());
  EXPECT_TRUE(s.failed.empty());
}

TEST(DayRecord, FilingsDuringTheRebuildAreCountedOnce) {
  struct Case {
    std::string name;
    bool seenByTheScan;  // the folder reading found the late file too
    int64_t archived;
  };
  for (const auto& c :
       {Case{"filed before the listing", true, 3}, Case{"filed after the listing", false, 4}}) {
    SCOPED_TRACE(c.name);
    DayRecord record;
    record.activate();
    record.archived(sale("2025-03-14", "LATE.INP", 99));
    DayRebuild rebuilt;
    rebuilt.day = "2025-03-14";
    rebuilt.archived = 3;
    rebuilt.sales = {sale("2025-03-14", "A.INP", 1), sale("2025-03-14", "B.INP", 2)};
    // The name alone marks the late report as a repeat: the count stays 3 and B.INP (second 2) is
    // newest. Without it the report adds one, giving 4, and LATE.INP (second 99) leads.
    if (c.seenByTheScan) rebuilt.archivedNames.insert("LATE.INP");
    record.replace(std::move(rebuilt));
    auto s = record.snapshot("2025-03-14");
    EXPECT_EQ(s.archived, c.archived);
    ASSERT_FALSE(s.sales.empty());
    EXPECT_EQ(s.sales.front().name, c.seenByTheScan ? "B.INP" : "LATE.INP");
  }
}

TEST(DayRecord, KeepsTheLatestSalesOfTodayAndStartsAgainTheNextDay) {
  DayRecord record;
  record.activate();
  DayRebuild empty;
  empty.day = "2025-03-14";
  record.replace(std::move(empty));
  for (int i = 0; i < 120; ++i) record.archived(sale("2025-03-14", std::to_string(i), i));
  record.filedAsError({Clock::now(), "2025-03-14", "E.INP", "Parse error: x"});
  auto s = record.snapshot("2025-03-14");
  EXPECT_EQ(s.archived, 120);
  EXPECT_EQ(s.errors, 1);
  // The list is capped but the count is not: 120 reports leave 50 sales, with "119" in front.
  ASSERT_EQ(s.sales.size(), DayRecord::kLatestSales);
  EXPECT_EQ(s.sales.front().name, "119");
  // Another day: nothing of yesterday counts, but its error still waits.
  EXPECT_EQ(record.snapshot("2025-03-15").archived, 0);
  record.archived(sale("2025-03-15", "NEW.INP"));
  s = record.snapshot("2025-03-15");
  EXPECT_EQ(s.archived, 1);
  EXPECT_EQ(s.errors, 0);
  ASSERT_EQ(s.failed.size(), 1u);
  record.removeError("2025-03-14", "E.INP");
  EXPECT_TRUE(record.snapshot("2025-03-15").failed.empty());
}

}  // namespace
}  // namespace zrn
