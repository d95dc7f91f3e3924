#include "service/dir.h"

#include <algorithm>
#include <string>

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

serverkit::Status CreateDir(std::string_view dir) {
  const uint64_t depth = static_cast<uint64_t>(std::count(dir.begin(), dir.end(), '/')) + 1;
  if (depth > utils::flags::DirDepth) {
    return Fail(fmt::format("unable to create the {}-level deep directory, the maximum supported "
                            "is {} levels",
                            depth, utils::flags::DirDepth),
                &model::base::DirTooDeep);
  }
  serverkit::Result<std::string> disk_dir = ConfineDir(dir);
  if (!disk_dir) return Fail(std::move(disk_dir.error()));
  if (serverkit::Status named = CheckNewName(dir); !named) return named;
  // "../static" is the content root itself, but its parent step is the working
  // directory; a request must not reach outside the root at any step.
  if (const size_t slash = dir.rfind('/'); slash != std::string_view::npos) {
    if (!isValidPath(dirPath(dir.substr(0, slash)), PathKind::Dir)) return Fail(PathRefused(dir));
  }

  const serverkit::file::Tree& tree = ContentTree();
  if (serverkit::Status made = tree.MkdirAll(*disk_dir, 0755); !made) {
    return Fail(RefuseIfOutside(std::move(made.error()), dir));
  }
  // Recreating an existing directory must not wipe the ranks of its entries.
  if (serverkit::Status ordered =
          model::EnsureOrderedFile(tree, JoinPath({*disk_dir, kOrderedFileName}));
      !ordered) {
    return Fail(RefuseIfOutside(std::move(ordered.error()), dir));
  }

  // Categories, the directories right below the root, are listed in no ordering file.
  if (*disk_dir == kContentRoot) return {};
  const std::string_view rel = std::string_view(*disk_dir).substr(kContentRoot.size() + 1);
  const size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {};
  serverkit::Result<model::OrderedFile> parent = model::LoadOrderedFile(
      tree, JoinPath({kContentRoot, rel.substr(0, slash), kOrderedFileName}));
  if (!parent) return Fail(RefuseIfOutside(std::move(parent.error()), dir));
  parent->AddFile(rel.substr(slash + 1));
  if (serverkit::Status st = parent->Save(); !st) return st;
  (void)RecordAfter("mkdir", {std::string(rel), LibraryRelative(parent->FilePath)});
  return {};
}

}  // namespace marrow::service
