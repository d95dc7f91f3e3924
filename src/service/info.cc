#include "service/info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/ordered_file.h"
#include "serverkit/file/file.h"
#include "serverkit/file/unique_fd.h"
#include "service/paths.h"
#include "service/pv.h"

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

}  // namespace

serverkit::Result<model::InfoResponse> Info() {
  model::InfoResponse info = model::NewInfoResponse(PV.load());
  const std::string root(kContentRoot);
  // The root itself is followed when it is a link, so an operator may keep the
  // library elsewhere; below it, links are not followed.
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return Fail(SystemError("stat", root, errno));
  if (S_ISDIR(st.st_mode)) {
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(SystemError("open", root, errno));
    if (auto walked = Walker(info).Walk(fd, root, info.Dirs, ""); !walked) {
      return Fail(std::move(walked.error()));
    }
  }
  return info;
}

}  // namespace marrow::service
