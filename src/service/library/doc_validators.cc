#include "service/library/doc_validators.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "serverkit/utils/lru_cache.h"
#include "service/library/changes.h"
#include "service/library/library_feed.h"
#include "utils/flags/settings.h"

namespace marrow::service {

namespace {

// About 8,000 documents, the least recently revalidated going first.
constexpr size_t kEntryBytes = 128;
constexpr size_t kBudget = 8192 * kEntryBytes;

struct Known {
  uint64_t state;
  DocValidators validators;
};

struct Validators {
  std::atomic<uint64_t> state{0};  // counts changes; any change may touch any document
  serverkit::utils::LruCache<std::string, Known> docs{kBudget};
};

Validators& all() {
  static Validators v;
  return v;
}

// The server's own changes, which the feed passes over, count as changes too.
class ValidatorsState : public DerivedState {
 public:
  std::string After(const Change& /*change*/, std::string /*before*/) override {
    all().state.fetch_add(1);
    return {};
  }
};

}  // namespace

std::optional<uint64_t> LibraryState() {
  // With info_cache off nothing is answered from memory: the library may sit where
  // inotify does not see every change (a volume shared with other hosts).
  if (!utils::flags::InfoCache) return std::nullopt;
  Validators& v = all();
  static std::once_flag listening;
  std::call_once(listening, [&v] {
    OnLibraryChange([&v](const LibraryChange&) { v.state.fetch_add(1); });
    static ValidatorsState state;
    RegisterDerivedState(state);
  });
  if (!DrainLibraryChanges()) return std::nullopt;
  return v.state.load();
}

std::optional<DocValidators> KnownValidators(const std::string& path, uint64_t state) {
  const auto known = all().docs.Get(path);
  if (!known || known->state != state) return std::nullopt;
  return known->validators;
}

void RememberValidators(const std::string& path, uint64_t state, DocValidators validators) {
  all().docs.Put(path, std::make_shared<const Known>(Known{state, std::move(validators)}),
                 kEntryBytes);
}

}  // namespace marrow::service
