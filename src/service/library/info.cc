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

bool hidden(const std::string& name) { return !name.empty() && name[0] == '.'; }

std::function<void(WalkStep, const std::string&)>& walkHook() {
  static std::function<void(WalkStep, const std::string&)> hook;
  return hook;
}

void reach(WalkStep step, const std::string& path) {
  if (const auto& hook = walkHook()) hook(step, path);
}

// Errors that say the entry is no longer there: a change made at the same time, not a
// fault of the library.
bool gone(int err) { return err == ENOENT || err == ESTALE; }

// An entry as the walk found it; a directory to enter comes open and listed, so that
// the status stored for it is that of the directory whose names are walked.
struct Entry {
  struct stat st {};
  serverkit::file::UniqueFd dir;
  std::vector<std::string> names;
};

// How often an entry that turns from a directory into something else between its
// status query and its opening is looked at again before it counts as gone.
constexpr int kLookRounds = 4;

class Walker {
 public:
  explicit Walker(model::InfoResponse& info) : info_(info) {}

  // Walks path (a directory already stored as node, open as fd, its names listed),
  // depth first, in byte order. top is the name of the entry below the content root
  // that path lies in, empty for the root itself.
  Status Walk(int fd, const std::string& path, std::vector<std::string> names, model::Dir& node,
              const std::string& top) {
    std::sort(names.begin(), names.end());
    reach(WalkStep::kListed, path);
    const Ranks ranks(path);
    for (const std::string& name : names) {
      std::string child = path;
      child.append("/").append(name);
      auto found = look(fd, name, child);
      if (!found) return Fail(std::move(found.error()));
      if (!*found) continue;
      Entry& entry = **found;
      if (hidden(name)) continue;
      const bool is_dir = S_ISDIR(entry.st.st_mode);
      if (!is_dir) {
        if (name.ends_with(".html")) continue;
        if (!name.starts_with("Intro") && !name.starts_with("intro")) {
          ++info_.Counts[top.empty() ? name : top];
        }
      }
      model::Dir* sub = node.Store(name, is_dir, entry.st, ranks.Of(name));
      if (sub != nullptr) {
        const std::string& sub_top = top.empty() ? name : top;
        if (auto st = Walk(entry.dir.Get(), child, std::move(entry.names), *sub, sub_top); !st) {
          return st;
        }
      }
    }
    return {};
  }

 private:
  // The entry name of the directory open as fd (child is its walk path), as it is
  // now; nullopt when it is no longer there. Links are not followed: a link to a
  // directory is a document here.
  serverkit::Result<std::optional<Entry>> look(int fd, const std::string& name,
                                               const std::string& child) {
    for (int round = 0; round < kLookRounds; ++round) {
      Entry entry;
      if (::fstatat(fd, name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        if (gone(err)) return std::nullopt;
        return Fail(SystemError("lstat", child, err));
      }
      if (!S_ISDIR(entry.st.st_mode) || hidden(name)) return entry;
      reach(WalkStep::kQueried, child);
      // Opened without following a link, so a directory swapped for a link after the
      // status query is not followed either: it is looked at again, as is one swapped
      // for a file.
      entry.dir = serverkit::file::UniqueFd(
          ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!entry.dir) {
        const int err = errno;
        if (err == ENOTDIR || err == ELOOP) continue;
        if (gone(err)) return std::nullopt;
        return Fail(SystemError("open", child, err));
      }
      reach(WalkStep::kOpened, child);
      auto listed = serverkit::file::ListDir(entry.dir.Get(), child);
      if (!listed) {
        if (gone(listed.error().Errno())) return std::nullopt;
        return Fail(std::move(listed.error()));
      }
      // A directory removed since it was opened reads as empty; it has no links left.
      if (::fstat(entry.dir.Get(), &entry.st) != 0) {
        return Fail(SystemError("fstat", child, errno));
      }
      if (entry.st.st_nlink == 0) return std::nullopt;
      entry.names = std::move(*listed);
      return entry;
    }
    return std::nullopt;
  }

  model::InfoResponse& info_;
};

serverkit::Result<model::InfoResponse> walk(uint64_t pv) {
  const std::string root(kContentRoot);
  model::InfoResponse info = model::NewInfoResponse(pv);
  // The root itself is followed when it is a link, so an operator may keep the library
  // elsewhere; below it, links are not followed.
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return Fail(SystemError("stat", root, errno));
  if (!S_ISDIR(st.st_mode)) return info;
  const serverkit::file::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(SystemError("open", root, errno));
  auto names = serverkit::file::ListDir(fd.Get(), root);
  if (!names) return Fail(std::move(names.error()));
  if (auto walked = Walker(info).Walk(fd.Get(), root, std::move(*names), info.Dirs, ""); !walked) {
    return Fail(std::move(walked.error()));
  }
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

bool hiddenName(std::string_view name) { return !name.empty() && name.front() == '.'; }

// Whether a change can show in the overview. Hidden entries are never listed, but
// adding or removing one changes its directory's modification time, which is listed
// for every directory except the root; ".ordered" holds the ranks.
bool showsInOverview(const LibraryChange& c) {
  return c.everything || !c.dir.empty() || !hiddenName(c.name) || c.name == kOrderedFileName;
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

void SetWalkHookForTest(std::function<void(WalkStep, const std::string&)> hook) {
  walkHook() = std::move(hook);
}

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
