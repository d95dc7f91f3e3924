#include "service/doc_validators.h"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "service/library_feed.h"
#include "utils/flags/settings.h"

namespace marrow::service {

namespace {

// Bounded simply: when full, it starts again empty.
constexpr size_t kMaxDocuments = 8192;

struct Known {
  uint64_t state;
  DocValidators validators;
};

struct Validators {
  std::atomic<uint64_t> state{0};  // counts changes; any change may touch any document
  std::mutex mu;
  std::unordered_map<std::string, Known> docs;
};

Validators& all() {
  static Validators v;
  return v;
}

}  // namespace

std::optional<uint64_t> LibraryState() {
  // With info_cache off nothing is answered from memory: the library may sit where
  // inotify does not see every change (a volume shared with other hosts).
  if (!utils::flags::InfoCache) return std::nullopt;
  Validators& v = all();
  static std::once_flag listening;
  std::call_once(listening,
                 [&v] { OnLibraryChange([&v](const LibraryChange&) { v.state.fetch_add(1); }); });
  if (!DrainLibraryChanges()) return std::nullopt;
  return v.state.load();
}

std::optional<DocValidators> KnownValidators(const std::string& path, uint64_t state) {
  Validators& v = all();
  const std::lock_guard lock(v.mu);
  const auto it = v.docs.find(path);
  if (it == v.docs.end() || it->second.state != state) return std::nullopt;
  return it->second.validators;
}

void RememberValidators(const std::string& path, uint64_t state, DocValidators validators) {
  Validators& v = all();
  const std::lock_guard lock(v.mu);
  if (v.docs.size() >= kMaxDocuments) v.docs.clear();
  v.docs.insert_or_assign(path, Known{state, std::move(validators)});
}

}  // namespace marrow::service
