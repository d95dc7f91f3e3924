#include "service/info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/ordered_file.h"
#include "serverkit/file/file.h"
#include "serverkit/file/unique_fd.h"
#include "serverkit/log/log.h"
#include "service/library_feed.h"
#include "service/paths.h"
#include "service/pv.h"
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

class Walker {
 public:
  explicit Walker(model::InfoResponse& info) : info_(info) {}

  // Lists path (a directory already stored as node, open as dir_fd, which this takes
  // over), depth first, in byte order. top is the name of the entry below the content
  // root that path lies in, empty for the root itself.
  Status Walk(int dir_fd, const std::string& path, model::Dir& node, const std::string& top) {
    const serverkit::file::UniqueFd dir(dir_fd);
    auto listed = serverkit::file::ListDir(dir.Get(), path);
    if (!listed) return Fail(std::move(listed.error()));
    std::vector<std::string>& names = *listed;
    std::sort(names.begin(), names.end());

    const Ranks ranks(path);
    const int fd = dir.Get();
    for (const std::string& name : names) {
      std::string child = path;
      child.append("/").append(name);
      struct stat st {};
      // Links are not followed: a link to a directory is a document here.
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Fail(SystemError("lstat", child, errno));
      }
      if (hidden(name)) continue;
      const bool is_dir = S_ISDIR(st.st_mode);
      if (!is_dir) {
        if (name.ends_with(".html")) continue;
        if (!name.starts_with("Intro") && !name.starts_with("intro")) {
          ++info_.Counts[top.empty() ? name : top];
        }
      }
      model::Dir* sub = node.Store(name, is_dir, st, ranks.Of(name));
      if (sub != nullptr) {
        // Opened without following a link, so a directory swapped for a link after the
        // status query above is not followed either.
        const int sub_fd =
            ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub_fd < 0) return Fail(SystemError("open", child, errno));
        if (auto st2 = Walk(sub_fd, child, *sub, top.empty() ? name : top); !st2) return st2;
      }
    }
    return {};
  }

 private:
  model::InfoResponse& info_;
};

// Errors of an entry below the root that a concurrent change explains: it vanished,
// or turned from a directory into something else, between its listing and its use.
bool vanished(const serverkit::Error& err) {
  const int e = err.Errno();
  return e == ENOENT || e == ENOTDIR || e == ELOOP || e == ESTALE;
}

constexpr int kWalkAttempts = 8;

serverkit::Result<model::InfoResponse> walk(uint64_t pv) {
  const std::string root(kContentRoot);
  for (int attempt = 1;; ++attempt) {
    model::InfoResponse info = model::NewInfoResponse(pv);
    // The root itself is followed when it is a link, so an operator may keep the
    // library elsewhere; below it, links are not followed.
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0) return Fail(SystemError("stat", root, errno));
    if (!S_ISDIR(st.st_mode)) return info;
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(SystemError("open", root, errno));
    auto walked = Walker(info).Walk(fd, root, info.Dirs, "");
    if (walked) return info;
    if (attempt == kWalkAttempts || !vanished(walked.error())) {
      return Fail(std::move(walked.error()));
    }
  }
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
