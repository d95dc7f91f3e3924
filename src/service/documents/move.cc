#include "service/documents/move.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "model/base/codes.h"
#include "model/ordered_file.h"
#include "serverkit/file/file.h"
#include "serverkit/json/writer.h"
#include "serverkit/log/log.h"
#include "serverkit/utils/quote.h"
#include "service/documents/journal.h"
#include "service/library/changes.h"
#include "service/library/document_lock.h"
#include "service/library/paths.h"
#include "utils/files.h"
#include "utils/flags/settings.h"

namespace marrow::service {

namespace {

using serverkit::Fail;
using serverkit::Status;
namespace codes = model::base;
using serverkit::utils::Quote;

serverkit::Error refused(std::string text) {
  return serverkit::Error(std::move(text), &codes::BindDataFailed);
}

// One move, as the journal holds it. Paths are relative to the content root.
struct Journal {
  std::string from_path, from_name, to_path, to_name;
  bool folder = false;
  int64_t rank = 0;  // in the folder it left, before the move
};

std::string encode(const Journal& j) {
  std::string out;
  serverkit::json::Writer w(out);
  w.BeginObject()
      .Key("op")
      .String("move")
      .Key("from_path")
      .String(j.from_path)
      .Key("from_name")
      .String(j.from_name)
      .Key("to_path")
      .String(j.to_path)
      .Key("to_name")
      .String(j.to_name)
      .Key("folder")
      .Bool(j.folder)
      .Key("rank")
      .Int(j.rank)
      .EndObject();
  return out;
}

serverkit::Result<Journal> decodeObject(const boost::json::object& o) {
  Journal j;
  const auto str = [&](const char* key, std::string& out) {
    const auto* m = o.if_contains(key);
    if (m == nullptr || !m->is_string()) return false;
    out = std::string(m->as_string());
    return true;
  };
  const auto* folder = o.if_contains("folder");
  const auto* rank = o.if_contains("rank");
  if (!str("from_path", j.from_path) || !str("from_name", j.from_name) ||
      !str("to_path", j.to_path) || !str("to_name", j.to_name) || folder == nullptr ||
      !folder->is_bool() || rank == nullptr || !rank->is_int64()) {
    return Fail("move journal lacks a member or has one of the wrong type");
  }
  j.folder = folder->as_bool();
  j.rank = rank->as_int64();
  return j;
}

serverkit::Result<Journal> decode(std::string_view text) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(text, ec);
  if (ec || !v.is_object()) return Fail("move journal is not a JSON object");
  return decodeObject(v.as_object());
}

// A test may end the process right after a step, as a crash would there:
// MKB_TEST_MOVE_CRASH_AFTER=<step> (1: journal written, 2: source moved, 3: its HTML
// moved, 4: both folders' order saved).
void crashPoint(int step) {
  static const int at = [] {
    const char* v = std::getenv("MKB_TEST_MOVE_CRASH_AFTER");
    return v != nullptr ? std::atoi(v) : 0;
  }();
  if (at == step) ::_exit(75);
}

// Whether anything is at path (a link counts as itself). Errors other than a missing
// entry count as something there, so nothing is ever moved onto it.
bool present(const std::string& path) {
  auto parent = ContentTree().OpenParent(path, "stat");
  if (!parent) return parent.error().Errno() != ENOENT;
  struct stat info {};
  if (::fstatat(parent->dir.Get(), parent->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    return true;
  }
  return errno != ENOENT;
}

std::string entryPath(std::string_view folder, std::string_view name, bool html = false) {
  return html ? htmlPath(folder, name) : markdownPath(folder, name);
}

// The ordering files follow the entry to where it is now. Each change is its own
// load and save under the ordering lock, and finds out first whether it is still to
// be made, so running this again after a crash changes nothing twice.
Status moveRank(const Journal& j) {
  const serverkit::file::Tree& tree = ContentTree();
  if (j.from_path == j.to_path) {
    auto ordered = model::LoadOrderedFile(tree, orderedPath(j.from_path));
    if (!ordered) return Fail(std::move(ordered.error()));
    if (ordered->RankOf(j.from_name) == 0) return {};
    ordered->RenameFile(j.from_name, j.to_name);
    return ordered->Save();
  }
  // A folder without an ordering file ranked nothing there.
  if (auto from = model::LoadOrderedFile(tree, orderedPath(j.from_path)); from) {
    if (from->RankOf(j.from_name) != 0) {
      from->DeleteFile(j.from_name);
      if (auto st = from->Save(); !st) return st;
    }
  }
  auto to = model::LoadOrderedFile(tree, orderedPath(j.to_path));
  if (!to) return Fail(std::move(to.error()));
  if (j.rank == 0 || to->RankOf(j.to_name) != 0) return {};
  to->InsertFile(j.to_name, j.rank);
  return to->Save();
}

// Carries a journalled move through from wherever it stopped.
Status finish(const Journal& j) {
  const serverkit::file::Tree& tree = ContentTree();
  const std::string from = entryPath(j.from_path, j.from_name);
  const std::string to = entryPath(j.to_path, j.to_name);
  if (present(from)) {
    if (present(to))
      return Fail(fmt::format("{} is there already; {} stays where it is", to, from));
    if (auto st = tree.RenameNoReplace(from, to); !st) return st;
  } else if (!present(to)) {
    return Fail(fmt::format("neither {} nor {} is there", from, to));
  }
  if (!j.folder) {
    const std::string from_html = entryPath(j.from_path, j.from_name, true);
    const std::string to_html = entryPath(j.to_path, j.to_name, true);
    if (present(from_html) && !present(to_html)) {
      if (auto st = tree.RenameNoReplace(from_html, to_html); !st) return st;
    }
  }
  return moveRank(j);
}

void removeOldJournal() {
  if (::unlink(kMoveJournalPath) != 0 && errno != ENOENT) {
    MKB_LOG_ERROR("failed to remove {}: {}", kMoveJournalPath, serverkit::ErrnoText(errno));
  }
}

// The paths a move changes, relative to the content root.
std::vector<std::string> movedPaths(const Journal& j) {
  return {RequestedPath(j.from_path, j.from_name), RequestedPath(j.to_path, j.to_name),
          LibraryRelative(orderedPath(j.from_path)), LibraryRelative(orderedPath(j.to_path))};
}

// Renames the entry (and a document's HTML) and changes the ranks as one change: the
// new ranks are written aside before anything moves, so a full disk refuses the move
// with everything where it was; an HTML that cannot follow its source takes the source
// back. Only a failure that leaves the entry moved keeps the note, and the next start
// finishes the move.
Status apply(const Journal& j, JournalNote& note) {
  const serverkit::file::Tree& tree = ContentTree();
  const std::string from = entryPath(j.from_path, j.from_name);
  const std::string to = entryPath(j.to_path, j.to_name);
  model::OrderedFilesChange ranks(tree);
  // A folder without an ordering file ranks nothing.
  auto from_ranks = ranks.Load(orderedPath(j.from_path));
  if (from_ranks && (*from_ranks)->RankOf(j.from_name) != 0) {
    if (j.from_path == j.to_path) {
      (*from_ranks)->RenameFile(j.from_name, j.to_name);
    } else {
      (*from_ranks)->DeleteFile(j.from_name);
    }
  }
  if (j.from_path != j.to_path && j.rank != 0) {
    auto to_ranks = ranks.Load(orderedPath(j.to_path));
    if (!to_ranks) {
      note.Done();
      return Fail(std::move(to_ranks.error()));
    }
    (*to_ranks)->InsertFile(j.to_name, j.rank);
  }
  if (Status st = ranks.Stage(); !st) {
    note.Done();
    return st;
  }
  if (Status st = tree.RenameNoReplace(from, to); !st) {
    note.Done();
    return st;
  }
  crashPoint(2);
  if (!j.folder) {
    const std::string from_html = entryPath(j.from_path, j.from_name, true);
    const std::string to_html = entryPath(j.to_path, j.to_name, true);
    if (present(from_html)) {
      if (Status st = tree.RenameNoReplace(from_html, to_html); !st) {
        if (Status back = tree.RenameNoReplace(to, from); !back) return st;
        note.Done();
        return st;
      }
    }
    crashPoint(3);
  }
  if (Status st = ranks.Commit(); !st) return st;
  // The renames last before the move is answered.
  (void)utils::SyncDirectory(tree, dirPath(j.from_path));
  if (j.to_path != j.from_path) (void)utils::SyncDirectory(tree, dirPath(j.to_path));
  crashPoint(4);
  // Under the ordering lock, so the ranks stay as this move left them until the note
  // is gone.
  note.Done();
  return {};
}

// How many folder levels lie below dir (0 for one without folders), as far as the
// depth limit can reach; an unreadable folder counts as reaching the limit.
int deepest(const std::string& dir, int budget) {
  auto fd = ContentTree().Open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return budget + 1;
  DIR* d = ::fdopendir(::dup(fd->Get()));
  if (d == nullptr) return budget + 1;
  int most = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
    const std::string child = dir + "/" + std::string(name);
    struct stat info {};
    if (::fstatat(::dirfd(d), e->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(info.st_mode)) {
      continue;
    }
    if (budget <= 0) {
      most = 1;
      break;
    }
    most = std::max(most, 1 + deepest(child, budget - 1));
  }
  ::closedir(d);
  return most;
}

uint64_t levels(std::string_view path) {
  return path.empty() ? 0 : static_cast<uint64_t>(std::count(path.begin(), path.end(), '/')) + 1;
}

serverkit::Result<MoveResult> move(MoveRequest r) {
  if (r.to_path.empty()) r.to_path = r.full_path;
  if (r.to_name.empty()) r.to_name = r.file_name;
  const std::string requested = RequestedPath(r.full_path, r.file_name);
  const std::string target = RequestedPath(r.to_path, r.to_name);
  auto source = ConfineEntry(r.full_path, r.file_name);
  if (!source) return Fail(std::move(source.error()));
  auto dest = ConfineEntry(r.to_path, r.to_name);
  if (!dest) return Fail(std::move(dest.error()));
  // Compared as the disk sees them, after cleaning.
  const std::string from_dir = dirPath(r.full_path);
  const std::string to_dir = dirPath(r.to_path);
  if (from_dir == kContentRoot || to_dir == kContentRoot) {
    return Fail(refused("the library's top holds the categories only: " + Quote(requested) +
                        " cannot move to " + Quote(target)));
  }
  if (auto st = CheckEntryName(r.to_name); !st) return Fail(std::move(st.error()));
  if (auto st = CheckNewName(target); !st) return Fail(std::move(st.error()));
  Journal j{LibraryRelative(from_dir), r.file_name, LibraryRelative(to_dir), r.to_name};

  // A move takes both places: nothing is written at either meanwhile, nor in a folder
  // being moved (a save into it waits, or it waits for the save).
  const DocumentLock held(std::vector<std::string>{*source, *dest});
  const serverkit::file::Tree& tree = ContentTree();
  {
    // Only a library folder has an ordering file of its own.
    auto probe = model::LoadOrderedFile(tree, orderedPath(RequestedPath(j.from_path, j.from_name)));
    j.folder = static_cast<bool>(probe);
  }
  if (!j.folder) {
    auto fd = tree.Open(*source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) {
      if (serverkit::file::LeadsOut(fd.error())) return Fail(PathRefused(requested));
      return Fail(refused("there is no document or folder " + Quote(requested)));
    }
    struct stat info {};
    if (::fstat(fd->Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
      return Fail(refused(Quote(requested) + " is neither a document nor a library folder"));
    }
  }
  {
    auto into = model::LoadOrderedFile(tree, orderedPath(j.to_path));
    if (!into) return Fail(refused("there is no library folder " + Quote(r.to_path)));
  }
  const std::string from_rel = RequestedPath(j.from_path, j.from_name);
  if (j.folder) {
    if (j.to_path == from_rel || j.to_path.starts_with(from_rel + "/")) {
      return Fail(refused("folder " + Quote(requested) + " cannot move into itself"));
    }
    const uint64_t limit = utils::flags::DirDepth;
    const uint64_t top = levels(j.to_path) + 1;
    const int below = deepest(*source, static_cast<int>(limit));
    if (top + static_cast<uint64_t>(below) > limit) {
      return Fail(
          fmt::format("moving {} to {} makes it {} levels deep, the maximum supported is {}",
                      Quote(requested), Quote(target), top + static_cast<uint64_t>(below), limit),
          &codes::DirTooDeep);
    }
  }
  if (j.from_path == j.to_path && j.from_name == j.to_name) {
    auto here = model::LoadOrderedFile(tree, orderedPath(j.from_path));
    return MoveResult{j.folder, here ? here->RankOf(j.from_name) : 0};
  }
  if (present(*dest) || (!j.folder && present(htmlPath(r.to_path, r.to_name)))) {
    return Fail(refused(Quote(target) + " exists already; a move never replaces anything"));
  }
  {
    auto from = model::LoadOrderedFile(tree, orderedPath(j.from_path));
    j.rank = from ? from->RankOf(j.from_name) : 0;
  }

  const std::string from_kept = RequestedPath(j.from_path, j.from_name);
  const std::string to_kept = RequestedPath(j.to_path, j.to_name);
  const std::vector<std::string> paths = {from_kept, to_kept,
                                          LibraryRelative(orderedPath(j.from_path)),
                                          LibraryRelative(orderedPath(j.to_path))};
  ChangeInFlight change(paths);
  auto note = JournalNote::Write(encode(j));
  if (!note) return Fail(std::move(note.error()).WithCode(&codes::SaveFileFailed));
  crashPoint(1);
  Status done = apply(j, *note);
  if (!done) {
    if (serverkit::file::LeadsOut(done.error())) return Fail(PathRefused(requested));
    return Fail(std::move(done.error()).WithCode(&codes::SaveFileFailed));
  }

  // Findable where it went, by the time the request answers; a folder moves whole, and
  // what is derived from it looks at it where it went.
  Change made{.action = "move",
              .what = from_kept + " -> " + to_kept,
              .paths = paths,
              .removed = {from_kept},
              .bulk = j.folder};
  std::string text;
  if (!j.folder) {
    if (auto read = utils::ReadFile(tree, *dest)) {
      text = std::move(*read);
      StoredDocument& moved = made.stored.emplace_back(
          StoredDocument{.folder = j.to_path, .name = j.to_name, .source = text});
      (void)::lstat(dest->c_str(), &moved.st);
    }
  }
  const std::string history = change.Made(made);
  auto into = model::LoadOrderedFile(tree, orderedPath(j.to_path));
  return MoveResult{j.folder, into ? into->RankOf(j.to_name) : 0, history};
}

}  // namespace

serverkit::Result<MoveResult> Move(const MoveRequest& request) { return move(request); }

Status RecoverMove(std::vector<std::string>& touched) {
  auto text = utils::ReadFile(kMoveJournalPath);
  if (!text) {
    if (text.error().Errno() == ENOENT) return {};
    return Fail(std::move(text.error()));
  }
  auto j = decode(*text);
  if (!j) {
    removeOldJournal();
    return Fail(Wrap(std::move(j.error()), "failed to finish an interrupted move"));
  }
  MKB_LOG_INFO("Finishing the move of {} to {}, interrupted before.",
               RequestedPath(j->from_path, j->from_name), RequestedPath(j->to_path, j->to_name));
  Status st = finish(*j);
  removeOldJournal();
  if (!st) return Fail(Wrap(std::move(st.error()), "failed to finish an interrupted move"));
  for (std::string& p : movedPaths(*j)) touched.push_back(std::move(p));
  return {};
}

Status RecoverMoveNote(const boost::json::object& note, std::vector<std::string>& touched) {
  auto j = decodeObject(note);
  if (!j) return Fail(std::move(j.error()));
  MKB_LOG_INFO("Finishing the move of {} to {}, interrupted before.",
               RequestedPath(j->from_path, j->from_name), RequestedPath(j->to_path, j->to_name));
  if (Status st = finish(*j); !st) {
    return Fail(Wrap(std::move(st.error()), "failed to finish an interrupted move"));
  }
  for (std::string& p : movedPaths(*j)) touched.push_back(std::move(p));
  return {};
}

}  // namespace marrow::service
