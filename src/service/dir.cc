#include "service/dir.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "model/base/codes.h"
#include "model/ordered_file.h"
#include "serverkit/file/file.h"
#include "service/history_record.h"
#include "service/paths.h"
#include "utils/flags/settings.h"

namespace marrow::service {

using serverkit::Fail;

serverkit::Result<int64_t> GetFileOrder(std::string_view fullPath) {
  const size_t slash = fullPath.rfind('/');
  if (slash == std::string_view::npos) {
    return Fail(fmt::format("path {} has no directory part", fullPath));
  }
  const std::string_view name = fullPath.substr(slash + 1);
  serverkit::Result<model::OrderedFile> file = model::LoadOrderedFile(
      ContentTree(), JoinPath({fullPath.substr(0, slash), kOrderedFileName}));
  if (!file) return Fail(std::move(file.error()));
  // The record, and with it the lock, goes away on return.
  const auto& orders = file->Orders;
  if (!orders) return int64_t{0};
  auto it = std::find_if(orders->begin(), orders->end(),
                         [&](const model::OrderedItem& e) { return e.FileName == name; });
  return it == orders->end() ? int64_t{0} : it->Order;
}

namespace {

// Checks dir as CreateDir does and makes it with its missing parents: the folder on
// disk.
serverkit::Result<std::string> makeDir(std::string_view dir) {
  const uint64_t depth = static_cast<uint64_t>(std::count(dir.begin(), dir.end(), '/')) + 1;
  if (depth > utils::flags::DirDepth) {
    return Fail(fmt::format("unable to create the {}-level deep directory, the maximum supported "
                            "is {} levels",
                            depth, utils::flags::DirDepth),
                &model::base::DirTooDeep);
  }
  serverkit::Result<std::string> disk_dir = ConfineDir(dir);
  if (!disk_dir) return Fail(std::move(disk_dir.error()));
  if (serverkit::Status named = CheckNewName(dir); !named) return Fail(std::move(named.error()));
  // "../static" is the content root itself, but its parent step is the working
  // directory; a request must not reach outside the root at any step.
  if (const size_t slash = dir.rfind('/'); slash != std::string_view::npos) {
    if (!isValidPath(dirPath(dir.substr(0, slash)), PathKind::Dir)) return Fail(PathRefused(dir));
  }
  if (serverkit::Status made = ContentTree().MkdirAll(*disk_dir, 0755); !made) {
    return Fail(RefuseIfOutside(std::move(made.error()), dir));
  }
  return disk_dir;
}

// Where a folder is listed: its parent below the root and its name, or nothing for
// the root and the categories, which no ordering file lists.
std::optional<std::pair<std::string_view, std::string_view>> listedIn(std::string_view disk_dir) {
  if (disk_dir == kContentRoot) return std::nullopt;
  const std::string_view rel = disk_dir.substr(kContentRoot.size() + 1);
  const size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::pair{rel.substr(0, slash), rel.substr(slash + 1)};
}

}  // namespace

serverkit::Status CreateDir(std::string_view dir) {
  serverkit::Result<std::string> disk_dir = makeDir(dir);
  if (!disk_dir) return Fail(std::move(disk_dir.error()));
  const serverkit::file::Tree& tree = ContentTree();
  // Recreating an existing directory must not wipe the ranks of its entries.
  if (serverkit::Status ordered =
          model::EnsureOrderedFile(tree, JoinPath({*disk_dir, kOrderedFileName}));
      !ordered) {
    return Fail(RefuseIfOutside(std::move(ordered.error()), dir));
  }
  const auto listed = listedIn(*disk_dir);
  if (!listed) return {};
  serverkit::Result<model::OrderedFile> parent =
      model::LoadOrderedFile(tree, JoinPath({kContentRoot, listed->first, kOrderedFileName}));
  if (!parent) return Fail(RefuseIfOutside(std::move(parent.error()), dir));
  parent->AddFile(listed->second);
  if (serverkit::Status st = parent->Save(); !st) return st;
  const std::string_view rel = std::string_view(*disk_dir).substr(kContentRoot.size() + 1);
  (void)RecordAfter("mkdir", {std::string(rel), LibraryRelative(parent->FilePath)});
  return {};
}

serverkit::Status CreateDirs(const std::vector<std::string>& dirs,
                             const std::function<void(const std::string&)>& made) {
  const serverkit::file::Tree& tree = ContentTree();
  std::vector<model::NewOrderedFile> own;  // each new folder's ordering file
  std::map<std::string, size_t> own_of;    // folder below the root: its entry in own
  // The parents there before, each with its new entries in the order made.
  std::vector<std::pair<std::string, std::vector<std::string>>> older;
  serverkit::Status stopped;
  for (const std::string& dir : dirs) {
    serverkit::Result<std::string> disk_dir = makeDir(dir);
    if (!disk_dir) {
      stopped = Fail(std::move(disk_dir.error()));
      break;
    }
    if (const auto listed = listedIn(*disk_dir)) {
      const std::string parent(listed->first);
      if (auto it = own_of.find(parent); it != own_of.end()) {
        own[it->second].Names.emplace_back(listed->second);
      } else {
        if (older.empty() || older.back().first != parent)
          older.emplace_back(parent, std::vector<std::string>{});
        older.back().second.emplace_back(listed->second);
      }
    }
    own_of.emplace(std::string_view(*disk_dir).substr(kContentRoot.size() + 1), own.size());
    own.push_back({JoinPath({*disk_dir, kOrderedFileName}), {}, false});
  }
  if (serverkit::Status st = model::EnsureOrderedFiles(tree, own); !st) return st;
  // A new folder whose ordering file was there already (made meanwhile by another
  // request) takes its entries as any older folder does.
  for (const auto& [rel, i] : own_of) {
    if (!own[i].created && !own[i].Names.empty()) older.emplace_back(rel, own[i].Names);
  }
  for (const auto& [parent, names] : older) {
    serverkit::Result<model::OrderedFile> ordered =
        model::LoadOrderedFile(tree, JoinPath({kContentRoot, parent, kOrderedFileName}));
    if (!ordered) return Fail(RefuseIfOutside(std::move(ordered.error()), parent));
    for (const std::string& name : names) ordered->AddFile(name);
    if (serverkit::Status st = ordered->Save(); !st) return st;
  }
  for (size_t i = 0; i < own.size(); ++i) made(dirs[i]);
  return stopped;
}

}  // namespace marrow::service
