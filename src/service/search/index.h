#pragma once

#include <sys/types.h>
#include <xapian.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "serverkit/error/error.h"

// The room's own: the index itself, how it is opened, and how it heals when its files
// are found damaged, replaced or gone (set aside and made again from the library).
namespace marrow::service::search_internal {

// Where each section keeps the signature of the document version it was made from.
inline constexpr Xapian::valueno kSignatureSlot = 0;

// A table file of the index as it was last seen. Xapian only ever grows them in
// place: one cut short, replaced or removed was changed by someone else, even while
// what the index holds in memory still answers.
struct Table {
  std::string path;
  ino_t ino = 0;
  off_t size = 0;
};

struct Index {
  std::mutex mu;  // one writer, and searches see every change the moment it is made
  std::optional<Xapian::WritableDatabase> db;
  dev_t dev = 0;  // the directory it was opened in
  ino_t ino = 0;
  std::vector<Table> tables;  // its table files
  // A read-only instance only reads what the primary writes, without its lock.
  std::optional<Xapian::Database> reader;
  dev_t reader_dev = 0;
  ino_t reader_ino = 0;
  std::vector<Table> reader_tables;
  bool reader_failing = false;  // logged once until it reads again
  // What the index holds, document path -> signature, read from it once after it is
  // opened and kept up to date with every change, so a pass need not read it again.
  // Dropped when a change fails halfway: the next pass reads it again.
  std::optional<std::map<std::string, std::string>> known;
  // Counts the indexes opened: a pass that began on another one stops.
  uint64_t epoch = 0;
  // Documents and folders requests indexed or forgot since the pass under way read
  // `known`: that pass leaves them alone, since what it read of them may be older.
  bool pass_under_way = false;
  std::set<std::string> touched;
};

// The one index of the process.
Index& TheIndex();

// What an error from the index calls for. The files bad or gone: the index is set
// aside and made again. A handle that only needs opening again: opened again. Anything
// else is the operation's own failure.
enum class Fault { kOther, kReopen, kBroken };

std::string ErrorText(const Xapian::Error& e);

// What a change or a search that met a Xapian error does about the index, with its
// lock held. A read-only instance never writes the index: it opens it again.
Fault HandleError(Index& ix, const Xapian::Error& e);

// With the index's lock held: the index, opened when it is not, made when missing and
// again when it cannot be read. A directory removed or replaced under the open index
// (an operator starting afresh) is opened, or made, again. An index opened asks for a
// pass, unless a pass opens it as it begins (by_pass), which takes all it lacks.
[[nodiscard]] serverkit::Result<Xapian::WritableDatabase*> OpenIndex(Index& ix,
                                                                     bool by_pass = false);

// With the index's lock held: what searches read, the index itself, or on a
// read-only instance the primary's as it is now, opened again when the primary made
// it again.
[[nodiscard]] serverkit::Result<Xapian::Database*> IndexReader(Index& ix);

// Commits what the index holds in memory. The writable index's table files are noted
// after each commit (NoteCommitted), so damage is told from growth.
[[nodiscard]] serverkit::Status CommitIndex();
void NoteCommitted(Index& ix);

uint64_t IndexEpoch();

// What requests change while a pass is under way is theirs: see Index::touched.
void NoteTouched(Index& ix, const std::string& path);
// Whether path, or a folder above it, was touched so.
bool Touched(const Index& ix, const std::string& path);

// What the index holds, document path -> signature.
std::map<std::string, std::string> ReadKnown(Xapian::Database& db);

}  // namespace marrow::service::search_internal
