#include "service/search/search.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xapian.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "model/base/codes.h"
#include "serverkit/file/unique_fd.h"
#include "serverkit/http/protocol/etag.h"
#include "serverkit/json/writer.h"
#include "serverkit/log/log.h"
#include "service/library/library_feed.h"
#include "service/library/paths.h"
#include "service/markdown/sections.h"
#include "service/search/search_text.h"
#include "utils/flags/settings.h"

namespace marrow::service {

namespace {

using serverkit::Fail;

// Weights of where a word stands: file names and headings say more than text.
constexpr Xapian::termcount kNameWeight = 5;
constexpr Xapian::termcount kHeadingWeight = 3;
constexpr size_t kDefaultLimit = 20;
// Fewer hits than this, and a spelling correction is offered when there is one.
constexpr Xapian::doccount kSuggestBelow = 3;
constexpr char kFieldEnd = '\0';
constexpr Xapian::valueno kSignatureSlot = 0;
// A pass commits what it indexed at least this often, so an interrupted one need not
// start over.
constexpr std::chrono::seconds kCommitEvery(5);
// ... and after this many sections: the index takes batches of about this size
// fastest (larger ones cost more in merging than they save in commits).
constexpr size_t kBatchSections = 1500;
// Documents a pass prepares ahead of the one it stores.
constexpr size_t kPreparedAhead = 16;
// Sources larger than this are not read for the index.
constexpr off_t kMaxIndexedSource = off_t{32} << 20;
// Changes on disk kept to be looked at one by one; past this many, the index counts
// as behind until the next pass, whatever they were.
constexpr size_t kMaxPendingChanges = 4096;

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

Index& index() {
  static Index i;
  return i;
}

// Set when the library must be looked at again: a change, or an index made afresh.
std::atomic<bool> pass_wanted{true};
std::atomic<int> passes_held{0};  // SearchPassHold

// A change a request stores is searchable at once, but its commit (some 30 ms for a
// 20 KB document in a library of 5,000, in block writes and syncs) is left to the
// indexer, which makes it within a wake-up or two, for every change since the last. A
// crash before then loses nothing: the index on disk still holds the old version's
// signature, and the pass at the next start indexes the document again. Without the
// indexer (tools and tests) each change is committed at once.
std::atomic<bool> indexer_running{false};
std::atomic<bool> commit_due{false};
// Set when the process exits: a pass stops between documents.
std::atomic<bool> stop_requested{false};

// What a change stored outside a pass does about its commit: true, make it now.
bool commitNow() {
  if (indexer_running.load()) {
    commit_due.store(true);
    return false;
  }
  return true;
}

// How the indexer is woken before its time, and stopped.
struct Wake {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  bool stop = false;
};

Wake& wake() {
  static Wake w;
  return w;
}

// Asks for a pass, at once.
void needPass() {
  pass_wanted = true;
  Wake& w = wake();
  {
    const std::lock_guard lock(w.mu);
    w.woken = true;
  }
  w.cv.notify_all();
}

// What searches are told about the index's upkeep. A change the index may not hold
// (an index made again, a hold let go, a change made on disk) takes the next number;
// a pass that ends covers every number taken before it began.
struct Upkeep {
  std::mutex mu;
  IndexingProgress progress;  // of the pass under way
  // What that pass has to store, in order (progress.done of them stored), and whether
  // it is still forgetting documents gone: what requests stored since it began is
  // not left to do.
  std::vector<std::string> todo;
  bool forgetting = false;
  uint64_t seq = 0;
  uint64_t marked = 0;  // the last change that needs a pass for certain; 0: none
  // Paths below the content root the change feed reported, with their numbers: each
  // is looked at when a search comes, since most are changes a request indexed.
  std::map<std::string, uint64_t> pending;
};

Upkeep& upkeep() {
  static Upkeep u;
  return u;
}

void markBehind() {
  Upkeep& u = upkeep();
  const std::lock_guard lock(u.mu);
  u.marked = ++u.seq;
}

// A version of a source on disk: a pass indexes again what no longer matches. The
// change time is the kernel's own: a file written in place, or renamed over another
// with its time kept (an inode number used again), still differs in it.
std::string signatureOf(const struct stat& st) {
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

std::string joinPath(std::string_view folder, std::string_view name) {
  std::string p(folder);
  if (!p.empty() && !name.empty()) p.push_back('/');
  p.append(name);
  return p;
}

std::string sourceFile(std::string_view path) {
  return std::string(kContentRoot) + "/" + std::string(path);
}

// Boolean terms: the document, and every folder it lies in (for forgetting a
// folder); digests keep them within Xapian's term length whatever the path.
std::string prefixed(char prefix, std::string_view path) {
  std::string term(1, prefix);
  term.append(serverkit::http::DigestOf(path));
  return term;
}
std::string documentTerm(std::string_view path) { return prefixed('D', path); }
std::string folderTerm(std::string_view path) { return prefixed('P', path); }

// A stemmer keeps state while it works: one for each thread.
const Xapian::Stem& stemmer() {
  thread_local const Xapian::Stem stem("english");
  return stem;
}

std::string nameWords(std::string_view file_name) {
  std::string_view stem = file_name;
  if (stem.ends_with(".md")) stem.remove_suffix(3);
  return FoldText(stem);
}

// What an error from the index calls for. The files bad or gone: the index is set
// aside and made again. A handle that only needs opening again: opened again. Anything
// else is the operation's own failure.
enum class Fault { kOther, kReopen, kBroken };

Fault faultOf(const Xapian::Error& e) {
  // Xapian's errors are told apart by their type's name: DatabaseError and the classes
  // below it all begin with "Database".
  const std::string_view type = e.get_type();
  if (type == "DatabaseModifiedError" || type == "DatabaseClosedError") return Fault::kReopen;
  // Another writer holds the index (a process still exiting): its files are fine.
  if (type == "DatabaseLockError") return Fault::kOther;
  // Corrupt blocks, blocks past the end of a truncated file, files gone.
  if (type.starts_with("Database")) return Fault::kBroken;
  return Fault::kOther;
}

std::string errorText(const Xapian::Error& e) { return "search index: " + e.get_description(); }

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
  ++ix.epoch;
  markBehind();
  needPass();
}

// What a change or a search that met a Xapian error does about the index, with its
// lock held. A read-only instance never writes the index: it opens it again.
Fault handle(Index& ix, const Xapian::Error& e) {
  const Fault fault = faultOf(e);
  if (fault == Fault::kOther) return fault;
  if (utils::flags::ReadOnly) {
    ix.reader.reset();
    return fault;
  }
  if (fault == Fault::kReopen) {
    MKB_LOG_ERROR("{}; opening it again", errorText(e));
    closeIndex(ix);
    return fault;
  }
  MKB_LOG_ERROR("{}; setting it aside and making it again from the library", errorText(e));
  closeIndex(ix);
  std::error_code ec;
  std::filesystem::remove_all(kSearchIndexPath, ec);
  return fault;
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

bool tablesIntact(std::vector<Table>& tables) {
  for (auto& t : tables) {
    struct stat st {};
    if (::stat(t.path.c_str(), &st) != 0 || st.st_ino != t.ino || st.st_size < t.size) return false;
    t.size = st.st_size;
  }
  return true;
}

// Opens the index, making it when missing and again when it cannot be read.
// A directory removed or replaced under the open index (an operator starting afresh)
// is opened, or made, again.
serverkit::Result<Xapian::WritableDatabase*> open(Index& ix) {
  struct stat st {};
  const bool there = ::stat(kSearchIndexPath, &st) == 0;
  if (ix.db && there && st.st_dev == ix.dev && st.st_ino == ix.ino) {
    if (tablesIntact(ix.tables)) return &*ix.db;
    MKB_LOG_ERROR(
        "search index {} was changed under the server (a table file cut short, replaced or "
        "removed); setting it aside and making it again from the library",
        kSearchIndexPath);
    closeIndex(ix);
    std::error_code ec;
    std::filesystem::remove_all(kSearchIndexPath, ec);
  } else if (ix.db) {
    MKB_LOG_ERROR("search index {} was removed or replaced; making it again from the library",
                  kSearchIndexPath);
    closeIndex(ix);
  }
  std::error_code ec;
  std::filesystem::create_directories(kSearchIndexPath, ec);
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      ix.db.emplace(kSearchIndexPath, Xapian::DB_CREATE_OR_OPEN);
      ix.known.reset();
      ++ix.epoch;
      pass_wanted = true;
      if (::stat(kSearchIndexPath, &st) == 0) {
        ix.dev = st.st_dev;
        ix.ino = st.st_ino;
      }
      noteTables(ix.tables);
      return &*ix.db;
    } catch (const Xapian::DatabaseLockError& e) {
      // Never taken for damage: the process holding it may be one still exiting.
      return Fail("search index " + std::string(kSearchIndexPath) + ": " + e.get_description());
    } catch (const Xapian::DatabaseError& e) {
      if (attempt > 0)
        return Fail("search index " + std::string(kSearchIndexPath) + ": " + e.get_description());
      MKB_LOG_ERROR("search index {} cannot be opened ({}); making it again", kSearchIndexPath,
                    e.get_description());
      std::filesystem::remove_all(kSearchIndexPath, ec);
      std::filesystem::create_directories(kSearchIndexPath, ec);
      markBehind();
      needPass();
    } catch (const Xapian::Error& e) {
      return Fail("search index " + std::string(kSearchIndexPath) + ": " + e.get_description());
    }
  }
  return Fail("search index " + std::string(kSearchIndexPath) + " cannot be opened");
}

// What searches read: the index itself, or on a read-only instance the primary's as it
// is now, opened again when the primary made it again.
serverkit::Result<Xapian::Database*> reader(Index& ix) {
  if (!utils::flags::ReadOnly) {
    auto w = open(ix);
    if (!w) return Fail(std::move(w.error()));
    return static_cast<Xapian::Database*>(*w);
  }
  struct stat st {};
  const bool there = ::stat(kSearchIndexPath, &st) == 0;
  try {
    if (ix.reader && there && st.st_dev == ix.reader_dev && st.st_ino == ix.reader_ino &&
        tablesIntact(ix.reader_tables)) {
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
    return Fail("search index " + std::string(kSearchIndexPath) + ": " + e.get_description());
  }
}

// What requests change while a pass is under way is theirs: see Index::touched.
void noteTouched(Index& ix, const std::string& path) {
  if (ix.pass_under_way) ix.touched.insert(path);
}

bool touched(const Index& ix, const std::string& path) {
  if (ix.touched.empty()) return false;
  if (ix.touched.contains(path)) return true;
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (ix.touched.contains(path.substr(0, slash))) return true;
  }
  return false;
}

// Hidden names (ordering files, the visit count, a write under way) and rendered
// pages are never indexed.
bool hiddenName(std::string_view name) { return name.empty() || name.front() == '.'; }

bool hiddenPath(std::string_view path) {
  for (size_t at = 0; at <= path.size();) {
    const size_t slash = std::min(path.find('/', at), path.size());
    if (slash > at && path[at] == '.') return true;
    at = slash + 1;
  }
  return false;
}

// Walks the documents below the folder rel (relative to the content root) as the
// overview lists them: not hidden, not a rendered .html, links not followed. Calls
// each(path, stat) for each document until it answers false, and trouble(path, errno)
// for a folder or an entry that cannot be looked at; what vanishes meanwhile is
// skipped. False when each stopped the walk.
template <typename Each, typename Trouble>
bool walkDocuments(const std::string& rel, Each& each, Trouble& trouble) {
  const std::string dir = rel.empty() ? std::string(kContentRoot) : sourceFile(rel);
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (hiddenName(name)) continue;
    const std::string child = joinPath(rel, name);
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) {
      if (errno != ENOENT) trouble(child, errno);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!walkDocuments(child, each, trouble)) return false;
    } else if (S_ISREG(st.st_mode) && !name.ends_with(".html")) {
      if (!each(child, st)) return false;
    }
  }
  // A folder moved or removed while it is walked is no longer there; the library's
  // own top always is.
  if (ec && (rel.empty() || ec != std::errc::no_such_file_or_directory)) trouble(rel, ec.value());
  return true;
}

// Whether the index holds what the library has at path now: the document there, every
// document of the folder there, or nothing when nothing is there.
bool holdsPath(const std::map<std::string, std::string>& known, const std::string& path) {
  const std::string below = path + "/";
  size_t known_below = 0;
  for (auto it = known.lower_bound(below); it != known.end() && it->first.starts_with(below);
       ++it) {
    ++known_below;
  }
  const auto self = known.find(path);
  struct stat st {};
  if (::lstat(sourceFile(path).c_str(), &st) != 0) {
    return errno == ENOENT && self == known.end() && known_below == 0;
  }
  if (S_ISREG(st.st_mode)) {
    return self != known.end() && self->second == signatureOf(st) && known_below == 0;
  }
  if (!S_ISDIR(st.st_mode) || self != known.end()) return self == known.end() && known_below == 0;
  size_t found = 0;
  bool same = true;
  auto each = [&](const std::string& doc, const struct stat& s) {
    const auto k = known.find(doc);
    same = k != known.end() && k->second == signatureOf(s);
    ++found;
    return same;
  };
  auto trouble = [&same](const std::string&, int) { same = false; };
  walkDocuments(path, each, trouble);
  return same && found == known_below;
}

// With the index's lock held: whether the index is behind the library (a pass under
// way or needed, a hold, a change on disk it does not hold), as of now.
IndexingProgress behind(Index& ix) {
  Upkeep& u = upkeep();
  for (;;) {
    std::string path;
    uint64_t seq = 0;
    {
      const std::lock_guard lock(u.mu);
      IndexingProgress p = u.progress;
      bool left = p.indexing && u.forgetting;
      for (size_t i = p.done; p.indexing && !left && i < u.todo.size(); ++i) {
        left = !touched(ix, u.todo[i]);
      }
      if (left || u.marked != 0 || passes_held.load() > 0 || (!u.pending.empty() && !ix.known)) {
        p.indexing = true;
        return p;
      }
      p.indexing = false;
      if (u.pending.empty()) return p;
      std::tie(path, seq) = *u.pending.begin();
    }
    const bool held = holdsPath(*ix.known, path);
    const std::lock_guard lock(u.mu);
    if (!held) {
      IndexingProgress p = u.progress;
      p.indexing = true;
      return p;
    }
    // Most changes the feed reports were stored by the request that made them.
    if (auto it = u.pending.find(path); it != u.pending.end() && it->second == seq) {
      u.pending.erase(it);
    }
  }
}

// What the change feed reports: a pass is wanted, and until it ends, searches look at
// what changed.
void noteLibraryChange(const LibraryChange& c) {
  if (c.everything || (c.dir.empty() && c.name.empty())) {
    pass_wanted = true;
    markBehind();
    return;
  }
  if ((!c.name.empty() && (hiddenName(c.name) || c.name.ends_with(".html"))) || hiddenPath(c.dir)) {
    return;
  }
  pass_wanted = true;
  std::string path = joinPath(c.dir, c.name);
  Upkeep& u = upkeep();
  const std::lock_guard lock(u.mu);
  if (u.pending.size() >= kMaxPendingChanges && !u.pending.contains(path)) {
    u.marked = ++u.seq;
    return;
  }
  u.pending[std::move(path)] = ++u.seq;
}

}  // namespace

namespace {

using SpellingWords = std::vector<std::pair<std::string, Xapian::termcount>>;

// Calls each(word, count) for the words of a section that spelling corrections may
// offer: words as written, not stems, the boolean terms or CJK characters.
template <typename Each>
void spellingWords(const Xapian::Document& doc, Each each) {
  for (auto it = doc.termlist_begin(); it != doc.termlist_end(); ++it) {
    const std::string word = *it;
    const auto first = static_cast<unsigned char>(word.empty() ? 'A' : word.front());
    if ((first >= 'A' && first <= 'Z') || first >= 0xE3) continue;
    each(word, it.get_wdf());
  }
}

// The spelling dictionary of a pass. Each word costs the index far more than the
// occurrences of a known one, so a word joins it once a second section uses it: a
// word of one section is seldom the correction someone looks for.
class SpellingTally {
 public:
  // Appends the words doc adds to the dictionary, with their counts, to out.
  void Note(const Xapian::Document& doc, SpellingWords& out) {
    spellingWords(doc, [&](const std::string& word, Xapian::termcount wdf) {
      Seen& s = seen_[word];
      s.freq += wdf;
      if (++s.sections == 2) {
        out.emplace_back(word, s.freq);
      } else if (s.sections > 2) {
        out.emplace_back(word, wdf);
      }
    });
  }

 private:
  struct Seen {
    Xapian::termcount sections = 0;
    Xapian::termcount freq = 0;
  };
  std::unordered_map<std::string, Seen> seen_;
};

// A document's sections as Xapian documents and the words it adds to the spelling
// dictionary, ready to store; made without the index's lock.
struct Prepared {
  std::string path;
  std::string version;
  std::vector<Xapian::Document> sections;
  SpellingWords spelling;
};

// The signature of the file at path when it holds source, else empty, which the next
// pass takes for a change. Read from the file itself: a signature taken by its path
// alone may be a later version's, renamed into place since source was read, and a
// pass would never index that version.
std::string versionOnDisk(const std::string& path, std::string_view source) {
  const serverkit::file::UniqueFd fd(::open(sourceFile(path).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != static_cast<off_t>(source.size())) {
    return {};
  }
  std::string text(source.size(), '\0');
  for (size_t got = 0; got < text.size();) {
    const ssize_t n =
        ::pread(fd.Get(), text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<size_t>(n);
  }
  return text == source ? signatureOf(st) : std::string();
}

// A pass counts spelling words in its tally; a document written through the API adds
// all its words.
Prepared prepare(std::string_view full_path, std::string_view file_name, std::string_view source,
                 std::string version, SpellingTally* tally) {
  auto sections = markdown::SplitSections(source);
  // A document without text is still found by its name.
  if (sections.empty()) sections.emplace_back();
  Prepared p{.path = joinPath(full_path, file_name), .version = std::move(version), .sections = {}};
  Xapian::TermGenerator tg;
  tg.set_stemmer(stemmer());
  tg.set_flags(Xapian::TermGenerator::FLAG_CJK_NGRAM);
  for (const auto& s : sections) {
    Xapian::Document doc;
    tg.set_document(doc);
    // The file name belongs to the document's first section, so a search for it
    // leads to the document's start rather than to every section.
    if (&s == &sections.front()) {
      tg.index_text(nameWords(file_name), kNameWeight);
      tg.increase_termpos();
    }
    tg.index_text(FoldText(s.heading), kHeadingWeight);
    tg.increase_termpos();
    tg.index_text(FoldText(s.text));
    doc.add_boolean_term(documentTerm(p.path));
    for (size_t slash = full_path.find('/'); slash != std::string_view::npos;
         slash = full_path.find('/', slash + 1)) {
      doc.add_boolean_term(folderTerm(full_path.substr(0, slash)));
    }
    if (!full_path.empty()) doc.add_boolean_term(folderTerm(full_path));
    std::string data;
    for (std::string_view field : {full_path, file_name, std::string_view(s.heading),
                                   std::string_view(s.id), std::string_view(s.text)}) {
      data.append(field).push_back(kFieldEnd);
    }
    doc.set_data(data);
    doc.add_value(kSignatureSlot, p.version);
    if (tally != nullptr) {
      tally->Note(doc, p.spelling);
    } else {
      spellingWords(doc, [&p](const std::string& word, Xapian::termcount wdf) {
        p.spelling.emplace_back(word, wdf);
      });
    }
    p.sections.push_back(std::move(doc));
  }
  return p;
}

// Who stores a document: a request, whose change is the newest there is, or a pass,
// which leaves alone what a request changed since it began and stops when the index
// it began on is gone.
struct Storer {
  bool pass = false;
  uint64_t epoch = 0;  // the pass's
};

// Stores a prepared document in place of what was indexed for it; searches see it at
// once. A pass leaves the commit for later and commits in batches, since a commit
// costs far more than a document. A request that finds the index broken stores into
// the one made again.
serverkit::Status store(const Prepared& p, bool commit, Storer by) {
  Index& ix = index();
  const std::lock_guard lock(ix.mu);
  for (int attempt = 0;; ++attempt) {
    auto db = open(ix);
    if (!db) return Fail(std::move(db.error()));
    if (by.pass && (ix.epoch != by.epoch || touched(ix, p.path))) return {};
    try {
      Xapian::WritableDatabase& w = **db;
      w.delete_document(documentTerm(p.path));
      for (const auto& doc : p.sections) w.add_document(doc);
      for (const auto& [word, freq] : p.spelling) w.add_spelling(word, freq);
      if (commit) {
        w.commit();
        noteTables(ix.tables);
      }
      if (ix.known) (*ix.known)[p.path] = p.version;
      if (!by.pass) noteTouched(ix, p.path);
      return {};
    } catch (const Xapian::Error& e) {
      // What the index holds of it is no longer known: the next pass reads it again.
      ix.known.reset();
      if (handle(ix, e) != Fault::kOther && !by.pass && attempt == 0) continue;
      return Fail(errorText(e));
    }
  }
}

serverkit::Status commitIndex() {
  Index& ix = index();
  const std::lock_guard lock(ix.mu);
  auto db = open(ix);
  if (!db) return Fail(std::move(db.error()));
  try {
    (*db)->commit();
    noteTables(ix.tables);
  } catch (const Xapian::Error& e) {
    ix.known.reset();
    (void)handle(ix, e);
    return Fail(errorText(e));
  }
  return {};
}

// Runs the query against db into result.
void runQuery(Xapian::Database& db, const std::string& text, size_t limit, size_t offset,
              SearchResult& result) {
  Xapian::QueryParser qp;
  qp.set_database(db);
  qp.set_stemmer(stemmer());
  qp.set_stemming_strategy(Xapian::QueryParser::STEM_SOME);
  qp.set_default_op(Xapian::Query::OP_AND);
  // Phrases in quotes, the last word as a prefix; no boolean operators, so AND, OR
  // and NOT are words like any other.
  Xapian::Query q;
  try {
    q = qp.parse_query(text, Xapian::QueryParser::FLAG_PHRASE | Xapian::QueryParser::FLAG_PARTIAL |
                                 Xapian::QueryParser::FLAG_CJK_NGRAM |
                                 Xapian::QueryParser::FLAG_SPELLING_CORRECTION);
  } catch (const Xapian::QueryParserError&) {
    q = qp.parse_query(text,
                       Xapian::QueryParser::FLAG_PARTIAL | Xapian::QueryParser::FLAG_CJK_NGRAM);
  }
  if (q.empty()) return;
  Xapian::Enquire enquire(db);
  enquire.set_query(q);
  const Xapian::MSet mset = enquire.get_mset(static_cast<Xapian::doccount>(offset),
                                             static_cast<Xapian::doccount>(limit), 100);
  result.estimate = mset.get_matches_estimated();
  for (auto it = mset.begin(); it != mset.end(); ++it) {
    const std::string data = it.get_document().get_data();
    std::string_view rest = data;
    std::string_view fields[5];
    for (auto& f : fields) {
      const size_t end = rest.find(kFieldEnd);
      f = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    result.hits.push_back(SearchHit{.full_path = std::string(fields[0]),
                                    .file_name = std::string(fields[1]),
                                    .heading = std::string(fields[2]),
                                    .anchor = std::string(fields[3]),
                                    .snippet = MarkedSnippet(mset, fields[4], stemmer())});
  }
  // The last word is read as a prefix, which is never corrected: ask again without.
  if (result.estimate < kSuggestBelow) {
    (void)qp.parse_query(
        text, Xapian::QueryParser::FLAG_CJK_NGRAM | Xapian::QueryParser::FLAG_SPELLING_CORRECTION);
    result.suggestion = qp.get_corrected_query_string();
    // A correction is offered only when it finds more: a rare word spelt right
    // has neighbours that are more common, not better.
    if (!result.suggestion.empty()) {
      Xapian::Enquire corrected(db);
      try {
        corrected.set_query(qp.parse_query(result.suggestion, Xapian::QueryParser::FLAG_CJK_NGRAM));
        if (corrected.get_mset(0, 0, kSuggestBelow).get_matches_estimated() <= result.estimate) {
          result.suggestion.clear();
        }
      } catch (const Xapian::QueryParserError&) {
        result.suggestion.clear();
      }
    }
  }
}

// Where searches hear of changes made on disk: only the indexer's process listens.
void drainChanges() {
  if (indexer_running.load()) (void)DrainLibraryChanges();
}

}  // namespace

serverkit::Status IndexDocument(std::string_view full_path, std::string_view file_name,
                                std::string_view source, std::string_view signature) {
  std::string version(signature);
  if (version.empty()) version = versionOnDisk(joinPath(full_path, file_name), source);
  return store(prepare(full_path, file_name, source, std::move(version), nullptr), commitNow(),
               Storer{});
}

serverkit::Status ForgetDocument(std::string_view full_path, std::string_view file_name) {
  const std::string path = joinPath(full_path, file_name);
  Index& ix = index();
  const std::lock_guard lock(ix.mu);
  for (int attempt = 0;; ++attempt) {
    auto db = open(ix);
    if (!db) return Fail(std::move(db.error()));
    try {
      (*db)->delete_document(documentTerm(path));
      (*db)->delete_document(folderTerm(path));
      if (commitNow()) {
        (*db)->commit();
        noteTables(ix.tables);
      }
      if (ix.known) {
        ix.known->erase(path);
        const std::string below = path + "/";
        for (auto it = ix.known->lower_bound(below);
             it != ix.known->end() && it->first.starts_with(below);) {
          it = ix.known->erase(it);
        }
      }
      noteTouched(ix, path);
      return {};
    } catch (const Xapian::Error& e) {
      ix.known.reset();
      if (handle(ix, e) != Fault::kOther && attempt == 0) continue;
      return Fail(errorText(e));
    }
  }
}

serverkit::Result<SearchResult> Search(std::string_view query, size_t limit, size_t offset) {
  if (query.size() > kMaxQueryBytes) {
    return Fail("query is longer than " + std::to_string(kMaxQueryBytes) + " bytes",
                &model::base::BindDataFailed);
  }
  if (serverkit::json::InvalidUtf8At(query) != std::string_view::npos) {
    return Fail("query is not valid UTF-8", &model::base::BindDataFailed);
  }
  if (limit > kMaxSearchLimit) {
    return Fail("limit is larger than " + std::to_string(kMaxSearchLimit),
                &model::base::BindDataFailed);
  }
  if (limit == 0) limit = kDefaultLimit;
  std::string text = FoldText(query);
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  // Every change that completed before the request is known before the query runs.
  drainChanges();
  Index& ix = index();
  const std::lock_guard lock(ix.mu);
  for (int attempt = 0;; ++attempt) {
    SearchResult result;
    auto db = reader(ix);
    if (!db) {
      if (!utils::flags::ReadOnly) return Fail(std::move(db.error()));
      // The primary's index, missing or unreadable for now: the primary makes it again.
      result.progress.indexing = true;
      return result;
    }
    // Told before the query runs, so that hits that lack a change come with
    // "indexing".
    if (!utils::flags::ReadOnly) result.progress = behind(ix);
    try {
      runQuery(**db, text, limit, offset, result);
      return result;
    } catch (const Xapian::Error& e) {
      const Fault fault = handle(ix, e);
      if (fault == Fault::kOther) return Fail(errorText(e));
      // Set aside, or opened again: asked once more, and answered with nothing while
      // it is made again.
      if (attempt > 0) return SearchResult{.progress = {.indexing = true}};
    }
  }
}

namespace {

struct OnDisk {
  std::string full_path;
  std::string file_name;
  std::string signature;
};

// The library as a pass finds it: every document, and the folders and entries that
// could not be looked at, below which the index keeps what it holds.
struct Listing {
  std::map<std::string, OnDisk> documents;
  std::vector<std::string> unlisted;
  bool again = false;  // a failure another pass may not meet
};

Listing listLibrary() {
  Listing out;
  auto each = [&out](const std::string& path, const struct stat& st) {
    const size_t slash = path.rfind('/');
    out.documents.emplace(
        path, OnDisk{.full_path = slash == std::string::npos ? "" : path.substr(0, slash),
                     .file_name = slash == std::string::npos ? path : path.substr(slash + 1),
                     .signature = signatureOf(st)});
    return true;
  };
  auto trouble = [&out](const std::string& path, int err) {
    MKB_LOG_ERROR("search: cannot list {}: {}; what the index holds below it is kept",
                  sourceFile(path), std::strerror(err));
    out.unlisted.push_back(path);
    out.again = out.again || (err != EACCES && err != EPERM);
  };
  walkDocuments("", each, trouble);
  return out;
}

bool isBelowAny(const std::string& path, const std::vector<std::string>& folders) {
  for (const auto& f : folders) {
    if (f.empty() || path == f || (path.starts_with(f) && path[f.size()] == '/')) return true;
  }
  return false;
}

struct Source {
  std::string text;
  std::string signature;  // of the file the text was read from
};

// A source as the index reads it; nothing (logged) when it cannot be read. A source
// larger than kMaxIndexedSource is indexed by its name alone.
std::optional<Source> readSource(const OnDisk& d) {
  const std::string file = sourceFile(joinPath(d.full_path, d.file_name));
  const serverkit::file::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  int err = 0;
  if (!fd || ::fstat(fd.Get(), &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  }
  Source source;
  if (err == 0) {
    source.signature = signatureOf(st);
    if (st.st_size <= kMaxIndexedSource) {
      source.text.resize(static_cast<size_t>(st.st_size));
      size_t got = 0;
      while (got < source.text.size()) {
        const ssize_t n = ::read(fd.Get(), source.text.data() + got, source.text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      source.text.resize(got);
    }
  }
  if (err != 0) {
    MKB_LOG_ERROR("search: cannot read {}: {}", file, std::strerror(err));
    return std::nullopt;
  }
  return source;
}

// What the index holds, document path -> signature.
std::map<std::string, std::string> readKnown(Xapian::Database& db) {
  std::map<std::string, std::string> known;
  for (auto it = db.postlist_begin(""); it != db.postlist_end(""); ++it) {
    const Xapian::Document doc = db.get_document(*it);
    const std::string data = doc.get_data();
    const size_t a = data.find(kFieldEnd);
    const size_t b = a == std::string::npos ? a : data.find(kFieldEnd, a + 1);
    if (b == std::string::npos) continue;
    known.emplace(joinPath(std::string_view(data).substr(0, a),
                           std::string_view(data).substr(a + 1, b - a - 1)),
                  doc.get_value(kSignatureSlot));
  }
  return known;
}

// Forgets a document a pass no longer finds; only that document, since a folder of
// the same name may hold documents now.
serverkit::Status forgetGone(const std::string& path, uint64_t epoch) {
  Index& ix = index();
  const std::lock_guard lock(ix.mu);
  auto db = open(ix);
  if (!db) return Fail(std::move(db.error()));
  if (ix.epoch != epoch || touched(ix, path)) return {};
  try {
    (*db)->delete_document(documentTerm(path));
    if (ix.known) ix.known->erase(path);
  } catch (const Xapian::Error& e) {
    ix.known.reset();
    (void)handle(ix, e);
    return Fail(errorText(e));
  }
  return {};
}

uint64_t indexEpoch() {
  Index& ix = index();
  const std::lock_guard lock(ix.mu);
  return ix.epoch;
}

// Ends a pass: with the library looked at whole, every change numbered before it began
// is in the index; otherwise another pass is wanted, and until it ends the index is
// behind.
void endPass(uint64_t begin, bool whole) {
  {
    Index& ix = index();
    const std::lock_guard lock(ix.mu);
    ix.pass_under_way = false;
    ix.touched.clear();
  }
  Upkeep& u = upkeep();
  const std::lock_guard lock(u.mu);
  u.progress.indexing = false;
  u.todo.clear();
  u.forgetting = false;
  if (!whole) {
    pass_wanted = true;
    u.marked = ++u.seq;
    return;
  }
  if (u.marked <= begin) u.marked = 0;
  for (auto it = u.pending.begin(); it != u.pending.end();) {
    it = it->second <= begin ? u.pending.erase(it) : std::next(it);
  }
}

}  // namespace

serverkit::Status SyncSearchIndex() {
  Index& ix = index();
  Upkeep& u = upkeep();
  uint64_t begin = 0;
  {
    const std::lock_guard lock(u.mu);
    begin = u.seq;
  }
  uint64_t epoch = 0;
  std::map<std::string, std::string> indexed;  // path -> signature
  {
    const std::lock_guard lock(ix.mu);
    auto db = open(ix);
    if (!db) {
      pass_wanted = true;
      return Fail(std::move(db.error()));
    }
    if (!ix.known) {
      try {
        ix.known = readKnown(**db);
      } catch (const Xapian::Error& e) {
        (void)handle(ix, e);
        pass_wanted = true;
        return Fail(errorText(e));
      }
    }
    // What the index holds is read before the library is: a document a request
    // indexes from here on is the request's (Index::touched), never taken for gone.
    indexed = *ix.known;
    epoch = ix.epoch;
    ix.pass_under_way = true;
    ix.touched.clear();
  }
  const Listing disk = listLibrary();
  std::vector<const OnDisk*> todo;
  for (const auto& [path, d] : disk.documents) {
    const auto it = indexed.find(path);
    if (it == indexed.end() || it->second != d.signature) todo.push_back(&d);
  }
  std::vector<std::string> gone;
  for (const auto& [path, sig] : indexed) {
    if (!disk.documents.contains(path) && !isBelowAny(path, disk.unlisted)) gone.push_back(path);
  }
  {
    const std::lock_guard lock(u.mu);
    u.progress = {.indexing = !todo.empty() || !gone.empty(), .done = 0, .total = todo.size()};
    u.todo.clear();
    for (const OnDisk* d : todo) u.todo.push_back(joinPath(d->full_path, d->file_name));
    u.forgetting = !gone.empty();
  }
  bool whole = !disk.again;
  for (const auto& path : gone) {
    if (auto st = forgetGone(path, epoch); !st) {
      MKB_LOG_ERROR("{}", st.error().Text());
      whole = false;
    }
  }
  {
    const std::lock_guard lock(u.mu);
    u.forgetting = false;
  }
  // Documents are read and prepared on a second thread while this one stores them:
  // storing is the index's own work, and one thread at a time does it.
  std::mutex queue_mu;
  std::condition_variable queue_cv;
  std::deque<std::optional<Prepared>> queue;  // empty: the source could not be read
  bool produced = false, abandoned = false;
  std::thread reader([&] {
    SpellingTally tally;
    for (const OnDisk* d : todo) {
      std::optional<Prepared> p;
      if (auto source = readSource(*d)) {
        p = prepare(d->full_path, d->file_name, source->text, std::move(source->signature), &tally);
      }
      std::unique_lock lock(queue_mu);
      queue_cv.wait(lock, [&] { return queue.size() < kPreparedAhead || abandoned; });
      if (abandoned) break;
      queue.push_back(std::move(p));
      queue_cv.notify_all();
    }
    const std::lock_guard lock(queue_mu);
    produced = true;
    queue_cv.notify_all();
  });
  size_t batch = 0;  // sections since the last commit
  auto last_commit = std::chrono::steady_clock::now();
  for (;;) {
    std::optional<Prepared> p;
    {
      std::unique_lock lock(queue_mu);
      queue_cv.wait(lock, [&] { return !queue.empty() || produced; });
      // An index made again since the pass began is filled by the next one.
      const bool stale = indexEpoch() != epoch;
      if (queue.empty() || stop_requested || stale) {
        if (!queue.empty() || stale) whole = false;
        abandoned = true;
        queue_cv.notify_all();
        break;
      }
      p = std::move(queue.front());
      queue.pop_front();
      queue_cv.notify_all();
    }
    if (p) {
      batch += p->sections.size();
      if (auto st = store(*p, false, Storer{.pass = true, .epoch = epoch}); !st) {
        MKB_LOG_ERROR("{}", st.error().Text());
        whole = false;
      }
    }
    if (batch >= kBatchSections || std::chrono::steady_clock::now() - last_commit > kCommitEvery) {
      if (auto st = commitIndex(); !st) MKB_LOG_ERROR("{}", st.error().Text());
      last_commit = std::chrono::steady_clock::now();
      batch = 0;
    }
    const std::lock_guard lock(u.mu);
    ++u.progress.done;
  }
  reader.join();
  if (auto st = commitIndex(); !st) {
    MKB_LOG_ERROR("{}", st.error().Text());
    whole = false;
  }
  // What the batches held in memory goes back to the system, not only to the heap.
  if (!todo.empty()) ::malloc_trim(0);
  endPass(begin, whole && indexEpoch() == epoch);
  if (!whole && !stop_requested) return Fail("search index: the pass did not take every change");
  return {};
}

IndexingProgress SearchIndexing() {
  drainChanges();
  Index& ix = index();
  const std::lock_guard lock(ix.mu);
  if (utils::flags::ReadOnly) return {};
  return behind(ix);
}

void MarkSearchIndexBehind() {
  if (utils::flags::ReadOnly) return;
  markBehind();
  needPass();
}

namespace {

// The thread that keeps the index up to date. It is stopped and joined when the
// process exits, before what it uses goes: it is made after all of that.
class Indexer {
 public:
  Indexer() {
    stop_requested = false;
    {
      Wake& w = wake();
      const std::lock_guard lock(w.mu);
      w.stop = false;
    }
    indexer_running = true;
    thread_ = std::thread([this] { run(); });
  }
  ~Indexer() {
    stop_requested = true;  // a pass under way ends after its current document
    Wake& w = wake();
    {
      const std::lock_guard lock(w.mu);
      w.stop = true;
    }
    w.cv.notify_all();
    thread_.join();
    indexer_running = false;
    commitDue();
  }
  Indexer(const Indexer&) = delete;
  Indexer& operator=(const Indexer&) = delete;

 private:
  static void commitDue() {
    if (!commit_due.exchange(false)) return;
    if (auto st = commitIndex(); !st) MKB_LOG_ERROR("{}", st.error().Text());
  }

  // An index directory removed while nothing else uses the index is made again all
  // the same.
  static void keepIndex() {
    Index& ix = index();
    const std::lock_guard lock(ix.mu);
    struct stat st {};
    if (ix.db &&
        (::stat(kSearchIndexPath, &st) != 0 || st.st_dev != ix.dev || st.st_ino != ix.ino)) {
      if (auto db = open(ix); !db) MKB_LOG_ERROR("{}", db.error().Text());
    }
  }

  void run() {
    Wake& w = wake();
    bool failing = false;
    for (;;) {
      {
        const std::lock_guard lock(w.mu);
        if (w.stop) return;
        w.woken = false;
      }
      const bool watched = DrainLibraryChanges();
      if (passes_held.load() == 0 && (pass_wanted.exchange(false) || !watched)) {
        auto st = SyncSearchIndex();
        if (!st) MKB_LOG_ERROR("{}", st.error().Text());
        failing = !st;
      }
      keepIndex();
      commitDue();
      // A pass that failed is tried again, at a slower pace than changes are taken.
      std::unique_lock lock(w.mu);
      w.cv.wait_for(lock, std::chrono::milliseconds(watched && !failing ? 500 : 2000),
                    [&] { return w.stop || (w.woken && !failing); });
    }
  }

  std::thread thread_;
};

std::unique_ptr<Indexer>& indexerSlot() {
  static std::unique_ptr<Indexer> slot;
  return slot;
}

}  // namespace

SearchPassHold::SearchPassHold() { ++passes_held; }
SearchPassHold::~SearchPassHold() {
  // Behind from here until the pass that takes what was written ends.
  markBehind();
  --passes_held;
  needPass();
}

void StartSearchIndexer() {
  // Everything the thread uses exists before it, so it is destroyed after it.
  (void)index();
  (void)wake();
  (void)upkeep();
  // Until the first pass has looked, the index is not known to be up to date.
  markBehind();
  static std::once_flag listening;
  std::call_once(listening, [] { OnLibraryChange(noteLibraryChange); });
  auto& slot = indexerSlot();
  if (!slot) slot = std::make_unique<Indexer>();
}

void StopSearchIndexerForTest() {
  indexerSlot().reset();
  Index& ix = index();
  {
    const std::lock_guard lock(ix.mu);
    ix.db.reset();
    ix.reader.reset();
    ix.known.reset();
  }
  Upkeep& u = upkeep();
  const std::lock_guard lock(u.mu);
  u.progress = {};
  u.todo.clear();
  u.forgetting = false;
  u.marked = 0;
  u.pending.clear();
  pass_wanted = true;
}

}  // namespace marrow::service
