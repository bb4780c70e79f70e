// The request budget: takers within it pass at once, the others wait in order until bytes
// come back, give up at their deadline or once they are no longer wanted, and a request
// larger than the whole budget still gets through alone.
#include "cmd/vexlortcp-vpn-server/request_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/time_scale.h"

namespace vx::server {
namespace {

using namespace std::chrono_literals;
using Clock = RequestBudget::Clock;

class RequestBudgetTest : public ::testing::Test {
 protected:
  // Starts a taker of n bytes; its outcome lands in `log` as "name+" or "name-".
  void taker(const std::string& name, size_t n, Clock::duration allowed = 10s,
             std::function<bool()> wanted = nullptr) {
    asio::co_spawn(
        io,
        [this, name, n, allowed, wanted]() -> asio::awaitable<void> {
          const bool ok = co_await budget.take(n, Clock::now() + allowed, wanted);
          log.push_back(name + (ok ? "+" : "-"));
        },
        asio::detached);
  }
  void runFor(Clock::duration d) {
    io.restart();
    io.run_for(d);
  }

  asio::io_context io;
  RequestBudget budget{1000};
  std::vector<std::string> log;
};

TEST_F(RequestBudgetTest, WaitersGoInOrderAsBytesComeBack) {
  taker("a", 600);
  taker("b", 400);
  taker("c", 300);  // does not fit
  taker("d", 100);  // would fit, but does not overtake c
  runFor(test::scaled(20ms));
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "b+"}));
  EXPECT_EQ(budget.held(), 1000u);
  budget.give(400);  // b's bytes: room for c and d
  runFor(test::scaled(20ms));
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "b+", "c+", "d+"}));
  EXPECT_EQ(budget.held(), 1000u);
}

TEST_F(RequestBudgetTest, ARequestLargerThanTheBudgetPassesAlone) {
  taker("big", 5000);
  runFor(10ms);
  taker("small", 1);
  runFor(20ms);
  EXPECT_EQ(log, (std::vector<std::string>{"big+"}));
  budget.give(5000);
  runFor(20ms);
  EXPECT_EQ(log, (std::vector<std::string>{"big+", "small+"}));
}

TEST_F(RequestBudgetTest, AWaiterThatGivesUpPassesItsTurnOn) {
  taker("a", 1000);
  runFor(10ms);
  bool wanted = true;
  taker("gone", 500, 10s, [&wanted] { return wanted; });
  taker("late", 500, 30ms);
  taker("next", 500);
  runFor(10ms);
  wanted = false;  // its socket was closed, say
  runFor(RequestBudget::kRecheck + 50ms);
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "late-", "gone-"}));
  budget.give(1000);
  runFor(20ms);
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "late-", "gone-", "next+"}));
  EXPECT_EQ(budget.held(), 500u);
}

TEST_F(RequestBudgetTest, BytesGivenBackFromAnotherThreadWakeTheWaiter) {
  taker("a", 1000);
  taker("b", 1000);
  std::thread other([this] {
    std::this_thread::sleep_for(10ms);
    budget.give(1000);
  });
  const auto t0 = Clock::now();
  io.restart();
  while (log.size() < 2 && Clock::now() - t0 < 2s) io.run_for(5ms);
  other.join();
  EXPECT_EQ(log, (std::vector<std::string>{"a+", "b+"}));
  EXPECT_LT(Clock::now() - t0, RequestBudget::kRecheck) << "woken by the give, not the recheck";
}

TEST_F(RequestBudgetTest, LeaseGivesItsBytesBackOnce) {
  taker("a", 700);
  runFor(10ms);
  {
    BudgetLease l(&budget, 700);
    BudgetLease moved = std::move(l);
    l.reset();  // the moved-from lease holds nothing
    EXPECT_EQ(budget.held(), 700u);
  }
  EXPECT_EQ(budget.held(), 0u);
}

}  // namespace
}  // namespace vx::server
