/*
 * Keeps the process's one Xapian index open and heals it when its files fail. Callers lock
 * Index::mu, take a handle from OpenIndex or IndexReader, and pass a Xapian error to HandleError,
 * which decides whether the handle is dropped and the directory deleted too. Opening or closing
 * the writable index raises the epoch and forgets known, which ReadKnown can rebuild. CommitIndex
 * and IndexEpoch take the lock themselves, so they must not be called with it held.
 */
#include "service/search/index.h"

#include <sys/stat.h>

#include <filesystem>
#include <string_view>
#include <utility>

#include "serverkit/log/log.h"
#include "service/search/disk.h"
#include "service/search/record.h"
#include "service/search/search.h"
#include "service/search/upkeep.h"
#include "utils/flags/settings.h"

namespace marrow::service::search_internal {

namespace {

using serverkit::Fail;

Fault faultOf(const Xapian::Error& e) {
  // Xapian's errors are told apart by their type's name: DatabaseError and the classes
  // below it all begin with "Database".
  const std::string_view type = e.get_type();
  // These names also begin with "Database", so they must be tested before the prefix below.
  // DatabaseCorruptError gets that far and is kBroken; QueryParserError matches nothing and is
  // kOther.
  if (type == "DatabaseModifiedError" || type == "DatabaseClosedError") return Fault::kReopen;
  // Another writer holds the index (a process still exiting): its files are fine.
  if (type == "DatabaseLockError") return Fault::kOther;
  // Corrupt blocks, blocks past the end of a truncated file, files gone.
  if (type.starts_with("Database")) return Fault::kBroken;
  return Fault::kOther;
}

// Lets the open index go, with what it held in memory and had not committed: it is
// made again, or opened again, and filled by the next pass, which is asked for.
void closeIndex(Index& ix) {
  if (ix.db) {
    try {
      ix.db->close();
    } catch (const Xapian::Error&) {
      // Being let go for a failure already.
    }
  }
  ix.db.reset();
  ix.known.reset();
  // Goes up here and again when OpenIndex succeeds, so a heal takes it from 4 to 6: compare epochs
  // for equality only.
  ++ix.epoch;
  MarkBehind();
  NeedPass();
}

// Deletes the directory, or a plain file in its place, and keeps no copy. Callers with the index
// open close it first.
void setAside() {
  std::error_code ec;
  std::filesystem::remove_all(kSearchIndexPath, ec);
}

// Notes the index's table files, after it is opened and after each commit.
void noteTables(std::vector<Table>& tables) {
  tables.clear();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(kSearchIndexPath, ec), end; !ec && it != end;
       it.increment(ec)) {
    struct stat st {};
    if (it->path().extension() == ".glass" && ::stat(it->path().c_str(), &st) == 0) {
      tables.push_back({.path = it->path().string(), .ino = st.st_ino, .size = st.st_size});
    }
  }
}

// Growth passes and becomes the new floor: a table noted at 8192 bytes and found at 16384 is held
// to 16384 from then on, while one found at 4096 fails. After false the tables must be noted
// afresh.
bool tablesIntact(std::vector<Table>& tables) {
  for (auto& t : tables) {
    struct stat st {};
    if (::stat(t.path.c_str(), &st) != 0 || st.st_ino != t.ino || st.st_size < t.size) return false;
    t.size = st.st_size;
  }
  return true;
}

std::string pathError(const Xapian::Error& e) {
  return "search index " + std::string(kSearchIndexPath) + ": " + e.get_description();
}

}  // namespace

Index& TheIndex() {
  static Index i;
  return i;
}

std::string ErrorText(const Xapian::Error& e) { return "search index: " + e.get_description(); }

Fault HandleError(Index& ix, const Xapian::Error& e) {
  const Fault fault = faultOf(e);
  if (fault == Fault::kOther) return fault;
  if (utils::flags::ReadOnly) {
    ix.reader.reset();
    return fault;
  }
  if (fault == Fault::kReopen) {
    MKB_LOG_ERROR("{}; opening it again", ErrorText(e));
    closeIndex(ix);
    return fault;
  }
  MKB_LOG_ERROR("{}; setting it aside and making it again from the library", ErrorText(e));
  closeIndex(ix);
  setAside();
  return fault;
}

// The pointer leads into ix.db, so it holds only under the lock and until the index is let go.
serverkit::Result<Xapian::WritableDatabase*> OpenIndex(Index& ix, bool by_pass) {
  struct stat st {};
  const bool there = ::stat(kSearchIndexPath, &st) == 0;
  if (ix.db && there && st.st_dev == ix.dev && st.st_ino == ix.ino) {
    if (tablesIntact(ix.tables)) return &*ix.db;
    MKB_LOG_ERROR(
        "search index {} was changed under the server (a table file cut short, replaced or "
        "removed); setting it aside and making it again from the library",
        kSearchIndexPath);
    closeIndex(ix);
    setAside();
  } else if (ix.db) {
    MKB_LOG_ERROR("search index {} was removed or replaced; making it again from the library",
                  kSearchIndexPath);
    // Nothing is deleted here: what now stands at the path may be another index, and is opened as
    // it is.
    closeIndex(ix);
  }
  std::error_code ec;
  std::filesystem::create_directories(kSearchIndexPath, ec);
  // A first failure deletes the index and tries once more on an empty directory; a second is
  // returned, so a lasting fault cannot loop.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      ix.db.emplace(kSearchIndexPath, Xapian::DB_CREATE_OR_OPEN);
      ix.known.reset();
      ++ix.epoch;
      if (!by_pass) pass_wanted = true;
      if (::stat(kSearchIndexPath, &st) == 0) {
        ix.dev = st.st_dev;
        ix.ino = st.st_ino;
      }
      noteTables(ix.tables);
      return &*ix.db;
    } catch (const Xapian::DatabaseLockError& e) {
      // Never taken for damage: the process holding it may be one still exiting.
      return Fail(pathError(e));
    } catch (const Xapian::DatabaseError& e) {
      // DatabaseLockError is a subclass and is caught above; in the other order a held lock would
      // get a working index deleted.
      if (attempt > 0) return Fail(pathError(e));
      MKB_LOG_ERROR("search index {} cannot be opened ({}); making it again", kSearchIndexPath,
                    e.get_description());
      setAside();
      std::filesystem::create_directories(kSearchIndexPath, ec);
      MarkBehind();
      NeedPass();
    } catch (const Xapian::Error& e) {
      return Fail(pathError(e));
    }
  }
  return Fail("search index " + std::string(kSearchIndexPath) + " cannot be opened");
}

serverkit::Result<Xapian::Database*> IndexReader(Index& ix) {
  if (!utils::flags::ReadOnly) {
    auto w = OpenIndex(ix);
    if (!w) return Fail(std::move(w.error()));
    return static_cast<Xapian::Database*>(*w);
  }
  struct stat st {};
  const bool there = ::stat(kSearchIndexPath, &st) == 0;
  try {
    if (ix.reader && there && st.st_dev == ix.reader_dev && st.st_ino == ix.reader_ino &&
        tablesIntact(ix.reader_tables)) {
      // Moves the open handle to the primary's latest commit; without it searches would stay on
      // the old revision.
      ix.reader->reopen();
    } else {
      ix.reader.reset();
      ix.reader.emplace(kSearchIndexPath);
      ix.reader_dev = st.st_dev;
      ix.reader_ino = st.st_ino;
      noteTables(ix.reader_tables);
    }
    ix.reader_failing = false;
    return &*ix.reader;
  } catch (const Xapian::Error& e) {
    ix.reader.reset();
    if (!std::exchange(ix.reader_failing, true)) {
      MKB_LOG_ERROR("search index {} cannot be read ({}); searches find nothing until it can",
                    kSearchIndexPath, e.get_description());
    }
    return Fail(pathError(e));
  }
}

void NoteCommitted(Index& ix) { noteTables(ix.tables); }

serverkit::Status CommitIndex() {
  Index& ix = TheIndex();
  const std::lock_guard lock(ix.mu);
  auto db = OpenIndex(ix);
  if (!db) return Fail(std::move(db.error()));
  try {
    (*db)->commit();
    NoteCommitted(ix);
  } catch (const Xapian::Error& e) {
    // Dropped whatever HandleError does, since kOther leaves the index open: the map may list
    // changes that never reached the disk.
    ix.known.reset();
    (void)HandleError(ix, e);
    return Fail(ErrorText(e));
  }
  return {};
}

uint64_t IndexEpoch() {
  Index& ix = TheIndex();
  const std::lock_guard lock(ix.mu);
  return ix.epoch;
}

void NoteTouched(Index& ix, const std::string& path) {
  if (ix.pass_under_way) ix.touched.insert(path);
}

bool Touched(const Index& ix, const std::string& path) {
  if (ix.touched.empty()) return false;
  if (ix.touched.contains(path)) return true;
  // Looks up each folder above: for "a/b/c.md" that is "a", then "a/b". Cutting at slashes keeps a
  // touched "a/b" from matching "a/bc.md".
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (ix.touched.contains(path.substr(0, slash))) return true;
  }
  return false;
}

std::map<std::string, std::string> ReadKnown(Xapian::Database& db) {
  std::map<std::string, std::string> known;
  // The empty term's posting list runs over every document in the index.
  for (auto it = db.postlist_begin(""); it != db.postlist_end(""); ++it) {
    const Xapian::Document doc = db.get_document(*it);
    const std::string data = doc.get_data();
    const SearchRecord record = DecodeRecord(data);
    // Every section names its document; one that does not was never written here.
    if (record.file_name.empty()) continue;
    // Sections of one document share a path and emplace keeps the first, so three sections give
    // one entry with the first one's signature.
    known.emplace(DocumentPath(record.folder, record.file_name), doc.get_value(kSignatureSlot));
  }
  return known;
}

}  // namespace marrow::service::search_internal
