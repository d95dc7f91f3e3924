/*
 * Limits how much memory conversions may take together by booking an estimate for each before it
 * runs. Book turns the source size into an estimate, refuses what exceeds the whole capacity, and
 * otherwise waits until in_use_ leaves room. The Booking it returns gives the bytes back when
 * destroyed, which wakes the waiting calls.
 */
#include "service/documents/conversion_budget.h"

#include <unistd.h>

#include <fmt/format.h>

#include "serverkit/flags/size.h"
#include "utils/flags/settings.h"

namespace marrow::service {

namespace {

// Measured: a conversion peaks at about 16 times its source; the rest covers the
// converter's fixed costs for small documents.
constexpr uint64_t kFactor = 16;
constexpr uint64_t kFixed = 64u << 10;

// Rounded up, in the unit that keeps the number readable.
std::string approx(uint64_t bytes) {
  // Adding one less than the unit before the shift rounds up: 163072 bytes are 159.25 KiB and read
  // as 160 KiB.
  if (bytes >= (uint64_t{1} << 20)) return fmt::format("{} MiB", (bytes + (1u << 20) - 1) >> 20);
  return fmt::format("{} KiB", (bytes + 1023) >> 10);
}

uint64_t halfTheMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // When the system cannot tell its memory, the capacity is 1 GiB.
  if (pages <= 0 || page_size <= 0) return uint64_t{1} << 30;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) / 2;
}

}  // namespace

ConversionBudget::ConversionBudget(std::function<uint64_t()> capacity,
                                   std::chrono::milliseconds max_wait)
    : capacity_(std::move(capacity)), max_wait_(max_wait) {}

uint64_t ConversionBudget::Estimate(uint64_t source_size) {
  // An estimate that would overflow becomes the largest value instead of wrapping round to a small
  // one that would fit.
  if (source_size > (UINT64_MAX - kFixed) / kFactor) return UINT64_MAX;
  return source_size * kFactor + kFixed;
}

serverkit::Result<ConversionBudget::Booking> ConversionBudget::Book(uint64_t source_size) {
  const uint64_t bytes = Estimate(source_size);
  // Read once, before the lock, so a call that waits keeps the capacity it started with.
  const uint64_t capacity = capacity_();
  if (bytes > capacity) {
    return serverkit::Fail(
        fmt::format("converting a document of {} takes about {} of memory, more than the {} that "
                    "conversions may take (convert_memory)",
                    serverkit::flags::FormatSize(source_size), approx(bytes), approx(capacity)));
  }
  std::unique_lock lock(mu_);
  if (!freed_.wait_for(lock, max_wait_, [&] { return in_use_ + bytes <= capacity; })) {
    return serverkit::Fail(
        fmt::format("the server is busy converting other documents (their {} of memory is taken); "
                    "try again shortly",
                    approx(capacity)));
  }
  in_use_ += bytes;
  return Booking(this, bytes);
}

void ConversionBudget::release(uint64_t bytes) {
  {
    std::lock_guard lock(mu_);
    in_use_ -= bytes;
  }
  // Waiters need different amounts, so all are woken: a single one might still not fit while
  // another would.
  freed_.notify_all();
}

// The moved-from booking loses its budget pointer, so the bytes are released once only.
ConversionBudget::Booking::Booking(Booking&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}

ConversionBudget::Booking::~Booking() {
  if (budget_ != nullptr) budget_->release(bytes_);
}

ConversionBudget& Conversions() {
  static ConversionBudget budget(
      [] {
        // Zero in the setting selects half the physical memory.
        const uint64_t set = utils::flags::ConvertMemory;
        return set != 0 ? set : halfTheMemory();
      },
      std::chrono::minutes(1));
  return budget;
}

}  // namespace marrow::service
