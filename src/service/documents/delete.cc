#include "service/documents/delete.h"

#include <fcntl.h>

#include <cerrno>
#include <optional>

#include <boost/json.hpp>

#include "model/base/codes.h"
#include "model/ordered_file.h"
#include "serverkit/json/writer.h"
#include "serverkit/log/log.h"
#include "service/documents/journal.h"
#include "service/library/changes.h"
#include "service/library/document_lock.h"
#include "service/library/paths.h"
#include "utils/files.h"

namespace marrow::service {

using serverkit::Fail;
using serverkit::Status;

namespace {

std::string deleteNote(std::string_view folder, std::string_view name, bool whole_folder) {
  std::string out;
  serverkit::json::Writer w(out);
  w.BeginObject()
      .Key("op")
      .String("delete")
      .Key("folder")
      .String(LibraryRelative(dirPath(folder)))
      .Key("name")
      .String(name)
      .Key("whole_folder")
      .Bool(whole_folder)
      .EndObject();
  return out;
}

// Removes a document (its source, then its HTML) or a folder with everything in it.
Status removeEntry(std::string_view filePath, std::string_view fileName, bool whole_folder) {
  const serverkit::file::Tree& tree = ContentTree();
  const std::string entry = markdownPath(filePath, fileName);
  if (whole_folder) return tree.RemoveAll(entry);
  Status removed = tree.Remove(entry);
  if (removed) (void)tree.Remove(htmlPath(filePath, fileName));
  return removed;
}

}  // namespace

Status Delete(std::string_view filePath, std::string_view fileName) {
  const serverkit::file::Tree& tree = ContentTree();
  const std::string entry = markdownPath(filePath, fileName);
  const std::string requested = RequestedPath(filePath, fileName);
  const DocumentLock held(entry);
  const std::string kept = LibraryRelative(entry);
  const std::vector<std::string> paths = {kept, LibraryRelative(orderedPath(filePath))};
  ChangeInFlight change(paths);
  // Only a library directory has an ordering file of its own. A symbolic link that
  // leads out of the library has none either: it is removed as a document, the link
  // alone.
  std::optional<bool> listed;  // set when the entry is a library directory
  {
    auto probe = model::LoadOrderedFile(
        tree, orderedPath(std::string(filePath) + "/" + std::string(fileName)));
    if (probe) listed = probe->Orders.has_value();
  }
  if (listed && *listed) {
    // A list, even an empty one, keeps the directory: removing it alone fails, as the
    // ordering file is in it.
    if (Status removed = tree.Remove(entry); !removed) {
      return Fail(RefuseIfOutside(std::move(removed.error()), requested));
    }
  }
  const bool whole_folder = listed && !*listed;

  // The entry and its rank go as one change: the new ranks are written aside first, so
  // a full disk refuses the deletion before anything is removed.
  auto note = JournalNote::Write(deleteNote(filePath, fileName, whole_folder));
  if (!note) return Fail(std::move(note.error()));
  std::optional<serverkit::Error> unranked;  // why the parent's ranks cannot be read
  {
    model::OrderedFilesChange ranks(tree);
    auto parent = ranks.Load(orderedPath(filePath));
    if (parent) {
      (*parent)->DeleteFile(fileName);
      if (Status st = ranks.Stage(); !st) {
        note->Done();
        return st;
      }
    } else {
      if (serverkit::file::LeadsOut(parent.error())) {
        note->Done();
        return Fail(PathRefused(requested));
      }
      unranked = std::move(parent.error());
    }
    if (!(listed && *listed)) {
      if (Status removed = removeEntry(filePath, fileName, whole_folder); !removed) {
        note->Done();
        return Fail(RefuseIfOutside(std::move(removed.error()), requested));
      }
    }
    if (Status st = ranks.Commit(); !st) return st;  // the note finishes it at the next start
    // The removal lasts before it is answered (a ranked entry's folder was synced with
    // its ordering file).
    if (unranked) (void)utils::SyncDirectory(tree, dirPath(filePath));
    note->Done();
  }
  // Unfindable by the time the request answers, and in the history.
  (void)change.Made(Change{.action = "delete", .paths = paths, .removed = {kept}});
  // The entry is gone; a parent without an ordering file (the library's top, above a
  // category) cannot unlist it.
  if (unranked) return Fail(std::move(*unranked).WithCode(&model::base::SaveFileFailed));
  return {};
}

Status RecoverDelete(const boost::json::object& note, std::vector<std::string>& touched) {
  const auto* folder = note.if_contains("folder");
  const auto* name = note.if_contains("name");
  const auto* whole = note.if_contains("whole_folder");
  if (folder == nullptr || !folder->is_string() || name == nullptr || !name->is_string() ||
      whole == nullptr || !whole->is_bool()) {
    return Fail("the note of a deletion lacks a member or has one of the wrong type");
  }
  const std::string dir(folder->as_string());
  const std::string entry_name(name->as_string());
  auto entry = ConfineEntry(dir, entry_name);
  if (!entry) return Fail(std::move(entry.error()));
  const serverkit::file::Tree& tree = ContentTree();
  if (!whole->as_bool()) {
    // A document whose source is still there was not deleted yet: it stays.
    auto fd = tree.Open(*entry, O_PATH | O_NOFOLLOW);
    if (fd) return {};
    if (fd.error().Errno() != ENOENT) return Fail(std::move(fd.error()));
  }
  // What the deletion had not removed yet.
  Status removed =
      whole->as_bool() ? tree.RemoveAll(*entry) : tree.Remove(htmlPath(dir, entry_name));
  if (!removed && removed.error().Errno() != ENOENT) return removed;
  touched.push_back(RequestedPath(dir, entry_name));
  model::OrderedFilesChange ranks(tree);
  auto parent = ranks.Load(orderedPath(dir));
  if (!parent) return {};  // nothing ranks it
  if ((*parent)->RankOf(entry_name) == 0) return {};
  (*parent)->DeleteFile(entry_name);
  Status st = ranks.Stage();
  if (st) st = ranks.Commit();
  if (st) touched.push_back(LibraryRelative(orderedPath(dir)));
  return st;
}

}  // namespace marrow::service
