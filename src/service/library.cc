#include "service/library.h"

#include <optional>

#include "model/base/codes.h"
#include "model/ordered_file.h"
#include "serverkit/log/log.h"
#include "service/document_lock.h"
#include "service/history_record.h"
#include "service/paths.h"
#include "service/search.h"

namespace marrow::service {

namespace {

using serverkit::Fail;
using serverkit::Status;

using Move = void (model::OrderedFile::*)(std::string_view);

Status changeOrder(std::string_view filePath, std::string_view fileName, Move move) {
  auto file = model::LoadOrderedFile(ContentTree(), orderedPath(filePath));
  if (!file) return Fail(RefuseIfOutside(std::move(file.error()), filePath));
  ((*file).*move)(fileName);
  if (Status st = file->Save(); !st) return st;
  (void)RecordAfter("order", {LibraryRelative(orderedPath(filePath))});
  return {};
}

}  // namespace

std::string MdHtml(std::string_view filePath, std::string_view fileName) {
  return htmlPath(filePath, fileName);
}

std::string Download(std::string_view filePath, std::string_view fileName) {
  return markdownPath(filePath, fileName);
}

serverkit::Error DocumentMissing(const std::string& path, int err) {
  return serverkit::SystemError("stat", path, err);
}

Status Delete(std::string_view filePath, std::string_view fileName) {
  const serverkit::file::Tree& tree = ContentTree();
  const std::string entry = markdownPath(filePath, fileName);
  const std::string requested = RequestedPath(filePath, fileName);
  const DocumentLock held(entry);
  const std::string kept = LibraryRelative(entry);
  RecordBefore({kept});
  // Only a library directory has an ordering file of its own. The probe lets the lock
  // go at once: the removal runs without it. A symbolic link that leads out of the
  // library has none either: it is removed as a document, the link alone.
  std::optional<bool> listed;  // set when the entry is a library directory
  {
    auto probe = model::LoadOrderedFile(
        tree, orderedPath(std::string(filePath) + "/" + std::string(fileName)));
    if (probe) listed = probe->Orders.has_value();
  }
  Status removed;
  if (!listed) {
    removed = tree.Remove(entry);
    if (removed) (void)tree.Remove(htmlPath(filePath, fileName));
  } else if (*listed) {
    // A list, even an empty one, keeps the directory: removing it alone fails.
    removed = tree.Remove(entry);
  } else {
    removed = tree.RemoveAll(entry);
  }
  if (!removed) return Fail(RefuseIfOutside(std::move(removed.error()), requested));
  // Unfindable by the time the request answers; an index that cannot be written is
  // brought up to date by the next full pass.
  if (auto st = ForgetDocument(filePath, fileName); !st) MKB_LOG_ERROR("{}", st.error().Text());

  auto parent = model::LoadOrderedFile(tree, orderedPath(filePath));
  if (!parent) {
    if (serverkit::file::LeadsOut(parent.error())) return Fail(PathRefused(filePath));
    return Fail(std::move(parent.error()).WithCode(&model::base::SaveFileFailed));
  }
  parent->DeleteFile(fileName);
  if (Status st = parent->Save(); !st) return st;
  (void)RecordAfter("delete", {kept, LibraryRelative(orderedPath(filePath))});
  return {};
}

Status OrderIncrease(std::string_view filePath, std::string_view fileName) {
  return changeOrder(filePath, fileName, &model::OrderedFile::IncreaseFileOrder);
}

Status OrderDecrease(std::string_view filePath, std::string_view fileName) {
  return changeOrder(filePath, fileName, &model::OrderedFile::DecreaseFileOrder);
}

}  // namespace marrow::service
