/*
 * Shifts one entry a place within its folder's order: both public calls hand an OrderedFile method
 * to one shared load, change and save, which writes no journal note because the ordering file is
 * its single step.
 */
#include "service/documents/order.h"

#include "model/ordered_file.h"
#include "service/library/changes.h"
#include "service/library/paths.h"

namespace marrow::service {

namespace {

using serverkit::Fail;
using serverkit::Status;

using Move = void (model::OrderedFile::*)(std::string_view);

Status changeOrder(std::string_view filePath, std::string_view fileName, Move move) {
  const std::vector<std::string> paths = {LibraryRelative(orderedPath(filePath))};
  ChangeInFlight change(paths);
  auto file = model::LoadOrderedFile(ContentTree(), orderedPath(filePath));
  if (!file) return Fail(RefuseIfOutside(std::move(file.error()), filePath));
  ((*file).*move)(fileName);
  if (Status st = file->Save(); !st) return st;
  (void)change.Made(Change{.action = "order", .paths = paths});
  // The new order is saved by now, so a history that could not record it does not fail the call.
  return {};
}

}  // namespace

// Up means a smaller number: an entry at rank 3 goes to 2.
Status OrderIncrease(std::string_view filePath, std::string_view fileName) {
  return changeOrder(filePath, fileName, &model::OrderedFile::IncreaseFileOrder);
}

Status OrderDecrease(std::string_view filePath, std::string_view fileName) {
  return changeOrder(filePath, fileName, &model::OrderedFile::DecreaseFileOrder);
}

}  // namespace marrow::service
