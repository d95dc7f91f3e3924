#include "service/library/info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/ordered_file.h"
#include "serverkit/file/file.h"
#include "serverkit/file/unique_fd.h"
#include "serverkit/log/log.h"
#include "service/library/library_feed.h"
#include "service/library/paths.h"
#include "service/library/pv.h"
#include "service/library/walk.h"
#include "utils/flags/settings.h"

namespace marrow::service {

namespace {

using serverkit::Fail;
using serverkit::Status;
using serverkit::SystemError;

// Ranks of one directory's entries, read from its ordering file once. The first
// entry of a name counts; a name not listed, or any failure to load, ranks 0.
class Ranks {
 public:
  explicit Ranks(const std::string& dir) {
    auto file = model::LoadOrderedFile(ContentTree(), JoinPath({dir, kOrderedFileName}));
    if (!file || !file->Orders) return;
    for (const auto& item : *file->Orders) ranks_.emplace(item.FileName, item.Order);
  }
  int64_t Of(const std::string& name) const {
    auto it = ranks_.find(name);
    return it == ranks_.end() ? 0 : it->second;
  }

 private:
  std::unordered_map<std::string, int64_t> ranks_;  // emplace keeps the first
};

serverkit::Result<model::InfoResponse> walk(uint64_t pv) {
  const std::string root(kContentRoot);
  model::InfoResponse info = model::NewInfoResponse(pv);
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return Fail(SystemError("stat", root, errno));
  if (!S_ISDIR(st.st_mode)) return info;
  // Each folder's node and ranks, by its path below the root ("" for the root): the
  // walk reaches a folder before what it holds.
  std::unordered_map<std::string, model::Dir*> nodes{{"", &info.Dirs}};
  std::unordered_map<std::string, Ranks> ranks;
  const Status walked = WalkLibrary("", [&](const WalkEntry& e) {
    const bool is_dir = S_ISDIR(e.st.st_mode);
    if (e.kind == EntryKind::kOrdering || (e.kind == EntryKind::kPage && !is_dir)) {
      return Visit::kSkip;
    }
    const size_t slash = e.rel.rfind('/');
    const std::string parent(slash == std::string_view::npos ? std::string_view()
                                                             : e.rel.substr(0, slash));
    const std::string_view top = e.rel.substr(0, e.rel.find('/'));
    // A link, to a folder or not, is a document here.
    if (!is_dir && !e.name.starts_with("Intro") && !e.name.starts_with("intro")) {
      ++info.Counts[std::string(top)];
    }
    auto r = ranks.find(parent);
    if (r == ranks.end()) {
      r = ranks.emplace(parent, Ranks(parent.empty() ? root : JoinPath({root, parent}))).first;
    }
    model::Dir* sub = nodes.at(parent)->Store(e.name, is_dir, e.st, r->second.Of(e.name));
    if (sub == nullptr) return Visit::kSkip;
    nodes.emplace(std::string(e.rel), sub);
    return Visit::kGo;
  });
  if (!walked) return Fail(std::move(walked.error()));
  return info;
}

serverkit::Result<std::shared_ptr<const OverviewJson>> walkJson() {
  auto info = walk(0);
  if (!info) return Fail(std::move(info.error()));
  auto parts = info->ToJsonParts();
  return std::make_shared<const OverviewJson>(OverviewJson{.head = std::move(parts.head),
                                                           .tail = std::move(parts.tail),
                                                           .pv_extra = info->Counts["PV"]});
}

// Whether a change can show in the overview. Hidden entries are never listed, but
// adding or removing one changes its directory's modification time, which is listed
// for every directory except the root; ".ordered" holds the ranks.
bool showsInOverview(const LibraryChange& c) {
  return c.everything || !c.dir.empty() || c.name.empty() || KindOf(c.name) != EntryKind::kHidden;
}

struct OverviewCache {
  std::mutex mu;  // one walk at a time; callers wait for it rather than see the old one
  std::atomic<bool> dirty{true};
  bool listening = false;
  std::shared_ptr<const OverviewJson> current;
};

OverviewCache& overviewCache() {
  static OverviewCache cache;
  return cache;
}

// A read-only instance's visit count follows the counter file.
std::atomic<bool> pv_file_changed{true};

}  // namespace

serverkit::Result<model::InfoResponse> Info() { return walk(PV.load()); }

serverkit::Result<std::shared_ptr<const OverviewJson>> Overview() {
  if (!utils::flags::InfoCache) return walkJson();
  OverviewCache& cache = overviewCache();
  const std::lock_guard lock(cache.mu);
  if (!cache.listening) {
    OnLibraryChange([&cache](const LibraryChange& c) {
      if (showsInOverview(c)) cache.dirty = true;
    });
    cache.listening = true;
  }
  if (!DrainLibraryChanges()) {
    cache.current.reset();
    return walkJson();
  }
  if (cache.current && !cache.dirty) return cache.current;
  // Cleared before the walk: a change that arrives while it runs marks it again.
  cache.dirty = false;
  auto fresh = walkJson();
  if (!fresh) {
    cache.dirty = true;
    cache.current.reset();
    return fresh;
  }
  cache.current = *fresh;
  return cache.current;
}

uint64_t VisitCount() {
  if (!utils::flags::ReadOnly) return PV.load();
  static std::once_flag listening;
  std::call_once(listening, [] {
    OnLibraryChange([](const LibraryChange& c) {
      if (c.everything || (c.dir.empty() && c.name == kPvName)) pv_file_changed = true;
    });
  });
  if (!utils::flags::InfoCache || !DrainLibraryChanges() || pv_file_changed.exchange(false)) {
    if (auto pv = LoadPV()) {
      PV.store(*pv);
    } else {
      MKB_LOG_ERROR("{}", pv.error().Text());
    }
  }
  return PV.load();
}

}  // namespace marrow::service
