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
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "model/ordered_file.h"
#include "serverkit/file/file.h"
#include "serverkit/file/unique_fd.h"
#include "serverkit/log/log.h"
#include "service/library/changes.h"
#include "service/library/library_feed.h"
#include "service/library/paths.h"
#include "service/library/pv.h"
#include "service/library/walk.h"
#include "utils/files.h"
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

std::string parentOf(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  return std::string(slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash));
}

// What the overview lists of an entry: folders, and documents (a link, to a folder or
// not, is a document here); not ordering files nor rendered pages.
bool listed(const WalkEntry& e) {
  return e.kind != EntryKind::kOrdering && (e.kind != EntryKind::kPage || S_ISDIR(e.st.st_mode));
}

// Fills node, the folder rel, with everything below it, as the walk finds it.
Status walkInto(model::Dir& node, const std::string& rel) {
  // Each folder's node and ranks, by its path below the root: the walk reaches a
  // folder before what it holds, and what a node holds is complete before the next
  // folder beside it is stored.
  std::unordered_map<std::string, model::Dir*> nodes{{rel, &node}};
  std::unordered_map<std::string, Ranks> ranks;
  return WalkLibrary(rel, [&](const WalkEntry& e) {
    if (!listed(e)) return Visit::kSkip;
    const std::string parent = parentOf(e.rel);
    auto r = ranks.find(parent);
    if (r == ranks.end()) r = ranks.emplace(parent, Ranks(dirPath(parent))).first;
    model::Dir* sub =
        nodes.at(parent)->Store(e.name, S_ISDIR(e.st.st_mode), e.st, r->second.Of(e.name));
    if (sub == nullptr) return Visit::kSkip;
    nodes.emplace(std::string(e.rel), sub);
    return Visit::kGo;
  });
}

// Counts the documents of each entry below the root (a category, or a document there)
// as the overview counts them, leaving out those whose name begins with "Intro" or
// "intro".
void countInto(const model::Dir& node, uint64_t& count) {
  for (const model::File& f : node.Files) {
    if (!f.Name.starts_with("Intro") && !f.Name.starts_with("intro")) ++count;
  }
  for (const model::Dir& d : node.Dirs) countInto(d, count);
}

void recount(model::InfoResponse& info) {
  info.Counts = model::NewInfoResponse(0).Counts;
  for (const model::File& f : info.Dirs.Files) {
    if (!f.Name.starts_with("Intro") && !f.Name.starts_with("intro")) ++info.Counts[f.Name];
  }
  for (const model::Dir& d : info.Dirs.Dirs) {
    uint64_t n = 0;
    countInto(d, n);
    if (n > 0) info.Counts[d.Name] += n;
  }
}

serverkit::Result<model::InfoResponse> walk(uint64_t pv) {
  const std::string root(kContentRoot);
  model::InfoResponse info = model::NewInfoResponse(pv);
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return Fail(SystemError("stat", root, errno));
  if (!S_ISDIR(st.st_mode)) return info;
  if (Status walked = walkInto(info.Dirs, ""); !walked) return Fail(std::move(walked.error()));
  recount(info);
  info.Counts["PV"] += pv;
  return info;
}

std::shared_ptr<const OverviewJson> jsonOf(const model::InfoResponse& info) {
  auto parts = info.ToJsonParts();
  const auto pv = info.Counts.find("PV");
  return std::make_shared<const OverviewJson>(
      OverviewJson{.head = std::move(parts.head),
                   .tail = std::move(parts.tail),
                   .pv_extra = pv == info.Counts.end() ? 0 : pv->second});
}

serverkit::Result<std::shared_ptr<const OverviewJson>> walkJson() {
  auto info = walk(0);
  if (!info) return Fail(std::move(info.error()));
  return jsonOf(*info);
}

// The node of the folder rel ("" for the root), or null when the tree has none.
model::Dir* nodeOf(model::Dir& root, std::string_view rel) {
  model::Dir* node = &root;
  for (std::string_view rest = rel; !rest.empty();) {
    const size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    auto it = std::find_if(node->Dirs.begin(), node->Dirs.end(),
                           [&](const model::Dir& d) { return d.Name == name; });
    if (it == node->Dirs.end()) return nullptr;
    node = &*it;
  }
  return node;
}

// Lists the folder rel again as it is now: its documents, its folders (those already
// in the tree keep what they hold, new ones are walked), its ranks and its own times.
// False when the tree cannot be brought in line this way (the folder is not in it).
bool refreshFolder(model::InfoResponse& info, const std::string& rel) {
  model::Dir* node = nodeOf(info.Dirs, rel);
  struct stat own {};
  const bool there = ::lstat(dirPath(rel).c_str(), &own) == 0 && S_ISDIR(own.st_mode);
  if (node == nullptr) return !there && nodeOf(info.Dirs, parentOf(rel)) != nullptr;
  if (!there) return true;  // gone: its parent is listed again
  const Ranks ranks(dirPath(rel));
  std::vector<model::File> files;
  std::vector<model::Dir> dirs;
  std::vector<size_t> fresh;  // folders new to the tree
  const Status listed_now = WalkLibrary(rel, [&](const WalkEntry& e) {
    if (!listed(e)) return Visit::kSkip;
    if (!S_ISDIR(e.st.st_mode)) {
      files.push_back(model::NewFile(e.name, ranks.Of(e.name), e.st));
      return Visit::kSkip;
    }
    model::Dir dir = model::NewDir(e.name, ranks.Of(e.name), e.st);
    auto old = std::find_if(node->Dirs.begin(), node->Dirs.end(),
                            [&](const model::Dir& d) { return d.Name == e.name; });
    if (old != node->Dirs.end()) {
      dir.Files = std::move(old->Files);
      dir.Dirs = std::move(old->Dirs);
    } else {
      fresh.push_back(dirs.size());
    }
    dirs.push_back(std::move(dir));
    return Visit::kSkip;
  });
  if (!listed_now) return false;
  node->Files = std::move(files);
  node->Dirs = std::move(dirs);
  if (!rel.empty()) std::tie(node->CreatedAt, node->ModifiedAt) = utils::FileTime(own);
  for (const size_t i : fresh) {
    model::Dir& dir = node->Dirs[i];
    if (!walkInto(dir, rel.empty() ? dir.Name : rel + "/" + dir.Name)) return false;
  }
  return true;
}

// Whether a change can show in the overview. Hidden entries are never listed, but
// adding or removing one changes its directory's modification time, which is listed
// for every directory except the root; ".ordered" holds the ranks.
bool showsInOverview(const LibraryChange& c) {
  return c.everything || !c.dir.empty() || c.name.empty() || KindOf(c.name) != EntryKind::kHidden;
}

struct OverviewCache {
  std::mutex mu;  // one walk at a time; callers wait for it rather than see the old one
  std::atomic<bool> dirty{true};  // changed by others than the server: walk again
  bool listening = false;
  std::optional<model::InfoResponse> tree;  // as last walked, brought up to date since
  bool stale = false;                       // the tree changed since current was written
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

namespace {

// The server's own changes bring the overview up to date without a walk: each folder
// they touched is listed again, and the counts taken from the tree.
class OverviewState : public DerivedState {
 public:
  std::string After(const Change& change, std::string /*before*/) override {
    OverviewCache& cache = overviewCache();
    const std::lock_guard lock(cache.mu);
    if (!cache.tree) return {};
    if (change.bulk) {
      cache.dirty = true;
      return {};
    }
    std::set<std::string> folders;
    for (const auto* list : {&change.paths, &change.removed}) {
      for (const std::string& path : *list) folders.insert(parentOf(path));
    }
    // Parents first, so a folder new to the tree is in it before it is listed.
    for (const std::string& folder : folders) {
      if (!refreshFolder(*cache.tree, folder)) {
        cache.dirty = true;
        return {};
      }
    }
    recount(*cache.tree);
    cache.stale = true;
    return {};
  }
};

}  // namespace

serverkit::Result<std::shared_ptr<const OverviewJson>> Overview() {
  if (!utils::flags::InfoCache) return walkJson();
  OverviewCache& cache = overviewCache();
  const std::lock_guard lock(cache.mu);
  if (!cache.listening) {
    OnLibraryChange([&cache](const LibraryChange& c) {
      if (showsInOverview(c)) cache.dirty = true;
    });
    static OverviewState state;
    RegisterDerivedState(state);
    cache.listening = true;
  }
  if (!DrainLibraryChanges()) {
    cache.current.reset();
    cache.tree.reset();
    return walkJson();
  }
  if (cache.current && !cache.dirty && !cache.stale) return cache.current;
  if (cache.tree && !cache.dirty) {
    cache.current = jsonOf(*cache.tree);
    cache.stale = false;
    return cache.current;
  }
  // Cleared before the walk: a change that arrives while it runs marks it again.
  cache.dirty = false;
  auto fresh = walk(0);
  if (!fresh) {
    cache.dirty = true;
    cache.current.reset();
    cache.tree.reset();
    return Fail(std::move(fresh.error()));
  }
  cache.tree = std::move(*fresh);
  cache.current = jsonOf(*cache.tree);
  cache.stale = false;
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
