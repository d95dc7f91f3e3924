/*
 * Finds an entry's rank by loading the ordering file of its directory and searching that for its
 * name.
 */
#include "service/library/ranks.h"

#include <algorithm>

#include <fmt/format.h>

#include "model/ordered_file.h"
#include "service/library/paths.h"

namespace marrow::service {

using serverkit::Fail;

serverkit::Result<int64_t> GetFileOrder(std::string_view fullPath) {
  // "static/Attacks/x.md" splits into the directory "static/Attacks" and the name "x.md".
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
  // Compares the bare name, not the path; if a name is listed twice, the first record wins.
  auto it = std::find_if(orders->begin(), orders->end(),
                         [&](const model::OrderedItem& e) { return e.FileName == name; });
  return it == orders->end() ? int64_t{0} : it->Order;
}

}  // namespace marrow::service
