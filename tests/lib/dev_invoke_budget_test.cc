// orvane-dev-invoke's call budget on its own: which waiting calls start, in
// what order, and when.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dev_invoke_budget.h"

namespace {

using orvane::dev_invoke::CallBudget;
constexpr size_t kMiB = 1u << 20;

// What the calls submitted did: started (true) or dropped (false), by index.
struct Starts {
  std::vector<int> started, dropped;
  std::function<void(bool)> call(int i) {
    return [this, i](bool run) { (run ? started : dropped).push_back(i); };
  }
};

// Calls start in the order they came while their reservations fit in the
// bound, and no more than kMaxRunning at once, however small; each answer
// written makes room for the next. One larger than the whole bound waits
// until nothing at all is counted, then runs alone.
TEST(DevInvokeBudget, CallsStartInOrderWithinTheBytesAndTheCount) {
  struct Case {
    const char* name;
    size_t reservation;
    size_t first_starts;  // of 40 submitted, before any answers
  };
  const Case kCases[] = {
      {"reads of 4 MiB", CallBudget::reservation({{"maxBytes", 4 * kMiB}}, 1000), 3},
      {"calls naming no size", CallBudget::reservation(orvane::Json::object(), 1000), 15},
      {"small calls", 1000, CallBudget::kMaxRunning},
      {"each larger than the bound", CallBudget::kMaxBytes + 1, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    CallBudget budget;
    Starts starts;
    for (int i = 0; i < 40; ++i) budget.submit(c.reservation, 1000, starts.call(i));
    ASSERT_EQ(starts.started.size(), c.first_starts);
    EXPECT_LE(budget.counted(), std::max(CallBudget::kMaxBytes, c.reservation));
    // Each call answers with a line of 5 MiB, then the line is written.
    for (size_t done = 0; done < 40; ++done) {
      ASSERT_LT(done, starts.started.size()) << "nothing running, nothing left to start";
      budget.answered(true, c.reservation, 5 * kMiB);
      EXPECT_LE(budget.counted(), std::max(CallBudget::kMaxBytes, c.reservation) + 5 * kMiB);
      budget.written(5 * kMiB);
    }
    EXPECT_EQ(budget.counted(), 0u);
    EXPECT_LE(budget.peak_running(), CallBudget::kMaxRunning);
    std::vector<int> in_order;
    for (int i = 0; i < 40; ++i) in_order.push_back(i);
    EXPECT_EQ(starts.started, in_order);
  }
}

// Answer lines that wait for the turn of a call not started yet can go out
// only once it answers: they never keep it from starting, or neither would
// ever move. Lines on their way to the caller, who may not read, do keep it
// waiting until they are written.
TEST(DevInvokeBudget, LinesWaitingForTheTurnOfAWaitingCallNeverHoldItBack) {
  for (const bool lines_held : {true, false}) {
    SCOPED_TRACE(lines_held ? "lines wait for its turn" : "lines wait for the caller");
    CallBudget budget;
    Starts starts;
    const size_t read = CallBudget::reservation({{"maxBytes", 4 * kMiB}}, 1000);
    // Calls answered after it in turn, but before it could start: 60 MiB.
    for (int i = 0; i < 12; ++i) {
      budget.answered(false, 0, 5 * kMiB);
      if (lines_held) budget.held(5 * kMiB);
    }
    budget.submit(read, 1000, starts.call(0));
    budget.start_what_fits();
    if (lines_held) {
      EXPECT_EQ(starts.started, std::vector<int>{0});
    } else {
      EXPECT_TRUE(starts.started.empty());
      for (int i = 0; i < 12 && starts.started.empty(); ++i) budget.written(5 * kMiB);
      EXPECT_EQ(starts.started, std::vector<int>{0});
      EXPECT_LE(budget.counted(), CallBudget::kMaxBytes);
    }
  }
}

// Closed, the budget starts nothing more: the calls still waiting are
// dropped (their callers answer them), and so is one submitted afterwards.
TEST(DevInvokeBudget, CloseDropsTheWaitingCalls) {
  CallBudget budget;
  Starts starts;
  for (int i = 0; i < 5; ++i) budget.submit(CallBudget::kMaxBytes, 0, starts.call(i));
  EXPECT_EQ(starts.started, std::vector<int>{0});
  budget.close();
  budget.submit(1, 0, starts.call(5));
  budget.answered(true, CallBudget::kMaxBytes, 10);
  budget.written(10);
  EXPECT_EQ(starts.started, std::vector<int>{0});
  EXPECT_EQ(starts.dropped, (std::vector<int>{1, 2, 3, 4, 5}));
}

}  // namespace
