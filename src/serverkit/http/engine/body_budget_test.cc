#include "serverkit/http/engine/body_budget.h"

#include <gtest/gtest.h>

namespace serverkit::http::engine {
namespace {

TEST(BodyBudget, WithholdsWindowPastTheLimitExceptFromTheOldestStream) {
  BodyBudget budget(100);
  BodyShare oldest, young;
  EXPECT_TRUE(budget.Arrive(oldest, 60, true));
  EXPECT_TRUE(budget.Arrive(young, 40, false));  // exactly at the limit
  EXPECT_FALSE(budget.Starved());

  EXPECT_FALSE(budget.Arrive(young, 10, false));
  EXPECT_TRUE(budget.Arrive(oldest, 10, true));  // the oldest always gets its window
  EXPECT_TRUE(budget.Starved());
  EXPECT_EQ(budget.Held(), 120u);
  EXPECT_EQ(young.withheld, 10u);

  // While the budget is still spent, only the oldest stream would get window back.
  budget.BeginRegrant();
  EXPECT_EQ(budget.Regrant(oldest, true), 0u);  // it withheld nothing
  EXPECT_EQ(budget.Regrant(young, false), 0u);
  EXPECT_TRUE(budget.Starved());

  // The oldest is answered: its share goes, and the young stream gets its window.
  budget.Release(oldest);
  EXPECT_EQ(budget.Held(), 50u);
  budget.BeginRegrant();
  EXPECT_EQ(budget.Regrant(young, false), 10u);
  EXPECT_FALSE(budget.Starved());
  EXPECT_EQ(budget.Regrant(young, false), 0u);  // given once
}

TEST(BodyBudget, LentBytesCountUntilReturned) {
  BodyBudget budget(100);
  BodyShare running, other;
  ASSERT_TRUE(budget.Arrive(running, 100, true));
  const uint64_t lent = BodyBudget::Lend(running);
  EXPECT_EQ(lent, 100u);
  EXPECT_EQ(running.held, 0u);
  // The stream's own record is empty (it may be reset and released), yet the bytes
  // are still in use by its handler.
  budget.Release(running);
  EXPECT_EQ(budget.Held(), 100u);
  EXPECT_FALSE(budget.Arrive(other, 1, false));
  budget.Return(lent);
  EXPECT_EQ(budget.Held(), 1u);
  budget.BeginRegrant();
  EXPECT_EQ(budget.Regrant(other, false), 1u);
}

TEST(BodyBudget, AStreamWhoseBodyEndedIsOwedNoWindow) {
  BodyBudget budget(10);
  BodyShare s;
  EXPECT_FALSE(budget.Arrive(s, 20, false));
  BodyBudget::EndBody(s);
  budget.Release(s);
  budget.BeginRegrant();
  EXPECT_EQ(budget.Regrant(s, false), 0u);
  EXPECT_FALSE(budget.Starved());
}

}  // namespace
}  // namespace serverkit::http::engine
