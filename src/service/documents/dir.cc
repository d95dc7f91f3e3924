#include "service/documents/dir.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "model/base/codes.h"
#include "model/ordered_file.h"
#include "serverkit/file/file.h"
#include "serverkit/json/writer.h"
#include "service/documents/journal.h"
#include "service/library/changes.h"
#include "service/library/document_lock.h"
#include "service/library/paths.h"
#include "utils/flags/settings.h"

namespace marrow::service {

using serverkit::Fail;

namespace {

// Checks dir as CreateDir does: the folder's disk path.
serverkit::Result<std::string> checkDir(std::string_view dir) {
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

std::string parentOf(std::string_view disk_path) {
  return std::string(disk_path.substr(0, disk_path.rfind('/')));
}

bool isDir(const std::string& disk_dir) {
  return static_cast<bool>(ContentTree().Open(disk_dir, O_PATH | O_DIRECTORY));
}

std::string mkdirNote(const std::vector<std::string>& made) {
  std::string out;
  serverkit::json::Writer w(out);
  w.BeginObject().Key("op").String("mkdir").Key("made").BeginArray();
  for (const std::string& m : made) w.String(LibraryRelative(m));
  w.EndArray().EndObject();
  return out;
}

// The folders of made whose parent is not one of them.
std::vector<std::string> highest(const std::vector<std::string>& made) {
  const std::set<std::string> all(made.begin(), made.end());
  std::vector<std::string> out;
  for (const std::string& m : made) {
    if (!all.contains(parentOf(m))) out.push_back(m);
  }
  return out;
}

// Removes folders a change made and had not finished, with everything in them.
void unmake(const std::vector<std::string>& made) {
  for (const std::string& m : highest(made)) (void)ContentTree().RemoveAll(m);
}

// A folder of a change that makes folders: one to make (none of its kind is there) or
// one there already, which is brought to the top of its parent again.
struct Level {
  std::string disk;
  std::string requested;  // as refusals name it
  bool make = false;
};

// Makes the folders of levels (each after its parent) as one change: each new folder
// gets an ordering file listing its new folders, each folder is listed at the top of
// its parent in the order given, a folder there already without an ordering file gets
// one. Everything is written aside before it goes into place, so a failure leaves
// nothing made. A folder that cannot be made stops the change there: with whole,
// nothing is made; otherwise the folders before it are (first_failed tells which,
// levels.size() when none failed).
serverkit::Status makeTogether(const std::vector<Level>& levels, bool whole, size_t& first_failed) {
  const serverkit::file::Tree& tree = ContentTree();
  first_failed = levels.size();
  std::vector<std::string> made;
  for (const Level& l : levels) {
    if (l.make) made.push_back(l.disk);
  }
  std::optional<JournalNote> note;
  if (!made.empty()) {
    auto written = JournalNote::Write(mkdirNote(made));
    if (!written) return Fail(std::move(written.error()));
    note.emplace(std::move(*written));
  }
  std::vector<std::string> done;
  const auto undo = [&]() {
    unmake(done);
    if (note) note->Done();
  };
  serverkit::Status stopped;
  size_t count = 0;
  for (; count < levels.size(); ++count) {
    if (!levels[count].make) continue;
    if (serverkit::Status st = tree.MkdirAll(levels[count].disk, 0755); !st) {
      stopped = Fail(RefuseIfOutside(std::move(st.error()), levels[count].requested));
      first_failed = count;
      if (whole) {
        undo();
        first_failed = 0;
        return stopped;
      }
      break;
    }
    done.push_back(levels[count].disk);
  }
  {
    model::OrderedFilesChange ranks(tree);
    for (size_t i = 0; i < count; ++i) {
      const Level& l = levels[i];
      const std::string own = JoinPath({l.disk, kOrderedFileName});
      if (!l.make) {
        auto existing = tree.Open(own, O_PATH);
        if (existing) continue;
        if (existing.error().Errno() != ENOENT) {
          undo();
          first_failed = 0;
          return Fail(RefuseIfOutside(std::move(existing.error()), l.requested));
        }
      }
      ranks.Create(own);
    }
    for (size_t i = 0; i < count; ++i) {
      const auto listed = listedIn(levels[i].disk);
      if (!listed) continue;
      auto parent = ranks.Load(JoinPath({kContentRoot, listed->first, kOrderedFileName}));
      if (!parent) {
        undo();
        first_failed = 0;
        return Fail(RefuseIfOutside(std::move(parent.error()), levels[i].requested));
      }
      (*parent)->AddFile(listed->second);
    }
    if (serverkit::Status st = ranks.Stage(); !st) {
      undo();
      first_failed = 0;
      return st;
    }
    // A failure here leaves the note, and the folders are taken out at the next start.
    if (serverkit::Status st = ranks.Commit(); !st) return st;
    if (note) note->Done();
  }
  return stopped;
}

}  // namespace

serverkit::Status CreateDir(std::string_view dir) {
  serverkit::Result<std::string> disk_dir = checkDir(dir);
  if (!disk_dir) return Fail(std::move(disk_dir.error()));
  const DocumentLock held(*disk_dir);
  // The missing folders on the way are made as the folder is, each ranked in its parent.
  std::vector<Level> levels;
  for (std::string level = *disk_dir; level != kContentRoot && !isDir(level);
       level = parentOf(level)) {
    levels.insert(levels.begin(), Level{level, std::string(dir), true});
  }
  if (levels.empty()) levels.push_back(Level{*disk_dir, std::string(dir), false});
  std::vector<std::string> paths{LibraryRelative(levels.front().disk)};
  if (const auto listed = listedIn(levels.front().disk)) {
    paths.push_back(JoinPath({listed->first, kOrderedFileName}));
  }
  ChangeInFlight change(paths);
  size_t first_failed = 0;
  if (serverkit::Status st = makeTogether(levels, true, first_failed); !st) return st;
  (void)change.Made(Change{.action = "mkdir", .paths = paths});
  return {};
}

serverkit::Status CreateDirs(const std::vector<std::string>& dirs,
                             const std::function<void(const std::string&)>& made) {
  std::vector<Level> levels;
  std::vector<std::string> paths;
  serverkit::Status stopped;
  for (const std::string& dir : dirs) {
    serverkit::Result<std::string> disk_dir = checkDir(dir);
    if (!disk_dir) {
      stopped = Fail(std::move(disk_dir.error()));
      break;
    }
    paths.push_back(*disk_dir);
    levels.push_back(Level{std::move(*disk_dir), dir, false});
  }
  if (levels.empty()) return stopped;
  const DocumentLock held(std::move(paths));
  // A folder made meanwhile by another request keeps its ordering file and entries.
  for (Level& l : levels) l.make = !isDir(l.disk);
  size_t first_failed = 0;
  if (serverkit::Status st = makeTogether(levels, false, first_failed); !st) {
    // The folders before the one that failed are in place.
    for (size_t i = 0; i < first_failed; ++i) made(dirs[i]);
    return st;
  }
  for (size_t i = 0; i < levels.size(); ++i) made(dirs[i]);
  return stopped;
}

namespace {

serverkit::Status removeListing(const std::string& disk_dir, std::vector<std::string>& touched) {
  const auto listed = listedIn(disk_dir);
  if (!listed) return {};
  model::OrderedFilesChange ranks(ContentTree());
  const std::string parent = JoinPath({kContentRoot, listed->first, kOrderedFileName});
  auto ordered = ranks.Load(parent);
  if (!ordered || (*ordered)->RankOf(listed->second) == 0) return {};
  (*ordered)->DeleteFile(listed->second);
  serverkit::Status st = ranks.Stage();
  if (st) st = ranks.Commit();
  if (st) touched.push_back(LibraryRelative(parent));
  return st;
}

}  // namespace

serverkit::Status RecoverMkdir(const boost::json::object& note, std::vector<std::string>& touched) {
  const auto* made = note.if_contains("made");
  if (made == nullptr || !made->is_array()) return Fail("the note of new folders lists none");
  std::vector<std::string> disk_dirs;
  for (const boost::json::value& v : made->as_array()) {
    if (!v.is_string()) return Fail("the note of new folders names one that is no text");
    auto disk_dir = ConfineDir(std::string_view(v.as_string()));
    if (!disk_dir || *disk_dir == kContentRoot)
      return Fail("the note of new folders names one outside the library");
    disk_dirs.push_back(std::move(*disk_dir));
  }
  // Folders being made when the change stopped are taken out again, with their listing.
  serverkit::Status failed;
  for (const std::string& d : highest(disk_dirs)) {
    if (serverkit::Status st = ContentTree().RemoveAll(d); !st) {
      failed = std::move(st);
      continue;
    }
    touched.push_back(LibraryRelative(d));
    if (serverkit::Status st = removeListing(d, touched); !st) failed = std::move(st);
  }
  return failed;
}

}  // namespace marrow::service
