/*
 * Hashes an entry path to one of 64 process-wide mutexes, which a DocumentLock then holds from its
 * construction to its destruction.
 */
#include "service/document_lock.h"

#include <array>
#include <functional>

namespace marrow::service {

namespace {

constexpr size_t kStripes = 64;

std::mutex& stripeFor(std::string_view entryPath) {
  static std::array<std::mutex, kStripes> stripes;
  return stripes[std::hash<std::string_view>{}(entryPath) % kStripes];
}

}  // namespace

DocumentLock::DocumentLock(std::string_view entryPath) : held_(stripeFor(entryPath)) {}

}  // namespace marrow::service
