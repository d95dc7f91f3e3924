#include "service/documents/conversion_budget.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace marrow::service {
namespace {

using std::chrono::milliseconds;

TEST(ConversionBudgetTest, BooksWaitsAndRefuses) {
  uint64_t capacity = ConversionBudget::Estimate(1000) * 2;
  ConversionBudget budget([&] { return capacity; }, milliseconds(50));

  auto first = budget.Book(1000);
  ASSERT_TRUE(first);
  {
    auto second = budget.Book(1000);
    ASSERT_TRUE(second) << "two fit";
    // A third does not fit; after the bounded wait it is refused.
    auto third = budget.Book(1000);
    ASSERT_FALSE(third);
    EXPECT_TRUE(third.error().Text().starts_with("the server is busy converting other documents"))
        << third.error().Text();
  }
  // A document that could never fit is refused at once, whatever is free.
  auto huge = budget.Book(1u << 20);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Text(),
            "converting a document of 1 MiB takes about 17 MiB of memory, more than the 160 KiB "
            "that conversions may take (convert_memory)");

  // A booking that waits gets its turn when another is released.
  ConversionBudget patient([&] { return capacity; }, milliseconds(20000));
  auto held = patient.Book(1000);
  auto other = patient.Book(1000);
  ASSERT_TRUE(held && other);
  std::atomic<bool> booked{false};
  std::thread waiter([&] {
    auto third = patient.Book(1000);
    booked = static_cast<bool>(third);
  });
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(booked);
  { auto release = std::move(*held); }
  waiter.join();
  EXPECT_TRUE(booked);
}

}  // namespace
}  // namespace marrow::service
