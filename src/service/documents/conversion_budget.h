#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "serverkit/error/error.h"

namespace marrow::service {

// Memory for document conversions running at once. A conversion's parse tree takes
// many times its source (about 16 times measured), so a few large uploads at once could
// exhaust memory and get the process killed; each conversion books its estimate first.
// One that does not fit waits, up to a bound, for others to finish; one that could
// never fit, or still does not after the wait, is refused with a clear error.
class ConversionBudget {
 public:
  // capacity() is asked at every booking, so the setting it reads may change between
  // runs (tests) without a new budget.
  ConversionBudget(std::function<uint64_t()> capacity, std::chrono::milliseconds max_wait);

  // Holds its booking until destroyed.
  class Booking {
   public:
    Booking(Booking&& other) noexcept;
    Booking& operator=(Booking&&) = delete;
    Booking(const Booking&) = delete;
    Booking& operator=(const Booking&) = delete;
    ~Booking();

   private:
    friend class ConversionBudget;
    Booking(ConversionBudget* budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    ConversionBudget* budget_;
    uint64_t bytes_;
  };

  // Books the memory a source of source_size bytes takes to convert.
  [[nodiscard]] serverkit::Result<Booking> Book(uint64_t source_size);

  // What a source of that size is estimated to take.
  static uint64_t Estimate(uint64_t source_size);

 private:
  void release(uint64_t bytes);

  std::function<uint64_t()> capacity_;
  std::chrono::milliseconds max_wait_;
  std::mutex mu_;
  std::condition_variable freed_;
  uint64_t in_use_ = 0;
};

// The budget of the server's uploads: the convert_memory setting, or half the physical
// memory; a conversion waits up to a minute.
ConversionBudget& Conversions();

}  // namespace marrow::service
