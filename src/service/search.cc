#include "service/search.h"

#include <malloc.h>
#include <sys/stat.h>
#include <xapian.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "model/base/codes.h"
#include "serverkit/http/protocol/etag.h"
#include "serverkit/json/writer.h"
#include "serverkit/log/log.h"
#include "service/library_feed.h"
#include "service/markdown/sections.h"
#include "service/paths.h"
#include "service/search_text.h"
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

struct Index {
  std::mutex mu;  // one writer, and searches see every change the moment it is made
  std::optional<Xapian::WritableDatabase> db;
  // A read-only instance only reads what the primary writes, without its lock.
  std::optional<Xapian::Database> reader;
  dev_t dev = 0;  // the directory it was opened in
  ino_t ino = 0;
  // What the index holds, document path -> signature, read from it once after it is
  // opened and kept up to date with every change, so a pass need not read it again.
  std::optional<std::map<std::string, std::string>> known;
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

// What a change stored outside a pass does about its commit: true, make it now.
bool commitNow() {
  if (indexer_running.load()) {
    commit_due.store(true);
    return false;
  }
  return true;
}

// What a request that met a Xapian error answers. An index found corrupt while in
// use is set aside, to be made again and filled by the next pass.
std::string failed(Index& ix, const Xapian::Error& e) {
  std::string text = "search index: " + e.get_description();
  if (std::string_view(e.get_type()) != "DatabaseCorruptError") return text;
  if (utils::flags::ReadOnly) {
    ix.reader.reset();
    return text;
  }
  MKB_LOG_ERROR("{}; making it again", text);
  ix.db.reset();
  ix.known.reset();
  std::error_code ec;
  std::filesystem::remove_all(kSearchIndexPath, ec);
  pass_wanted = true;
  return text;
}

// Opens the index, making it when missing and again when it cannot be read.
// A directory removed or replaced under the open index (an operator starting afresh)
// is opened, or made, again.
serverkit::Result<Xapian::WritableDatabase*> open(Index& ix) {
  struct stat st {};
  const bool there = ::stat(kSearchIndexPath, &st) == 0;
  if (ix.db && there && st.st_dev == ix.dev && st.st_ino == ix.ino) return &*ix.db;
  ix.db.reset();
  ix.known.reset();
  std::error_code ec;
  std::filesystem::create_directories(kSearchIndexPath, ec);
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      ix.db.emplace(kSearchIndexPath, Xapian::DB_CREATE_OR_OPEN);
      pass_wanted = true;
      if (::stat(kSearchIndexPath, &st) == 0) {
        ix.dev = st.st_dev;
        ix.ino = st.st_ino;
      }
      return &*ix.db;
    } catch (const Xapian::DatabaseError& e) {
      if (attempt > 0)
        return Fail("search index " + std::string(kSearchIndexPath) + ": " + e.get_description());
      MKB_LOG_ERROR("search index {} cannot be opened ({}); making it again", kSearchIndexPath,
                    e.get_description());
      std::filesystem::remove_all(kSearchIndexPath, ec);
      std::filesystem::create_directories(kSearchIndexPath, ec);
    } catch (const Xapian::Error& e) {
      return Fail("search index " + std::string(kSearchIndexPath) + ": " + e.get_description());
    }
  }
  return Fail("search index " + std::string(kSearchIndexPath) + " cannot be opened");
}

// What searches read: the index itself, or on a read-only instance the primary's as it
// is now.
serverkit::Result<Xapian::Database*> reader(Index& ix) {
  if (!utils::flags::ReadOnly) {
    auto w = open(ix);
    if (!w) return Fail(std::move(w.error()));
    return static_cast<Xapian::Database*>(*w);
  }
  try {
    if (ix.reader) {
      ix.reader->reopen();
    } else {
      ix.reader.emplace(kSearchIndexPath);
    }
    return &*ix.reader;
  } catch (const Xapian::Error& e) {
    ix.reader.reset();
    return Fail("search index " + std::string(kSearchIndexPath) + ": " + e.get_description());
  }
}

// A version of a source on disk: a pass indexes again what no longer matches.
std::string signatureOf(const struct stat& st) {
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

std::string joinPath(std::string_view folder, std::string_view name) {
  std::string p(folder);
  if (!p.empty()) p.push_back('/');
  p.append(name);
  return p;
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

// A pass counts spelling words in its tally; a document written through the API adds
// all its words.
Prepared prepare(std::string_view full_path, std::string_view file_name, std::string_view source,
                 std::string_view signature, SpellingTally* tally) {
  auto sections = markdown::SplitSections(source);
  // A document without text is still found by its name.
  if (sections.empty()) sections.emplace_back();
  Prepared p{
      .path = joinPath(full_path, file_name), .version = std::string(signature), .sections = {}};
  // A document written through the API is indexed from what was written: the file
  // now on disk is that version, and the next pass has no need to read it again.
  if (struct stat st{};
      p.version.empty() && ::stat((std::string(kContentRoot) + "/" + p.path).c_str(), &st) == 0) {
    p.version = signatureOf(st);
  }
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

// Stores a prepared document in place of what was indexed for it; searches see it at
// once. A pass leaves the commit for later and commits in batches, since a commit
// costs far more than a document.
serverkit::Status store(const Prepared& p, bool commit) {
  Index& ix = index();
  const std::lock_guard lock(ix.mu);
  auto db = open(ix);
  if (!db) return Fail(std::move(db.error()));
  try {
    Xapian::WritableDatabase& w = **db;
    w.delete_document(documentTerm(p.path));
    for (const auto& doc : p.sections) w.add_document(doc);
    for (const auto& [word, freq] : p.spelling) w.add_spelling(word, freq);
    if (commit) w.commit();
    if (ix.known) (*ix.known)[p.path] = p.version;
  } catch (const Xapian::Error& e) {
    return Fail(failed(ix, e));
  }
  return {};
}

serverkit::Status commitIndex() {
  Index& ix = index();
  const std::lock_guard lock(ix.mu);
  auto db = open(ix);
  if (!db) return Fail(std::move(db.error()));
  try {
    (*db)->commit();
  } catch (const Xapian::Error& e) {
    return Fail(failed(ix, e));
  }
  return {};
}

}  // namespace

serverkit::Status IndexDocument(std::string_view full_path, std::string_view file_name,
                                std::string_view source, std::string_view signature) {
  return store(prepare(full_path, file_name, source, signature, nullptr), commitNow());
}

serverkit::Status ForgetDocument(std::string_view full_path, std::string_view file_name) {
  const std::string path = joinPath(full_path, file_name);
  Index& ix = index();
  const std::lock_guard lock(ix.mu);
  auto db = open(ix);
  if (!db) return Fail(std::move(db.error()));
  try {
    (*db)->delete_document(documentTerm(path));
    (*db)->delete_document(folderTerm(path));
    if (commitNow()) (*db)->commit();
    if (ix.known) {
      ix.known->erase(path);
      const std::string below = path + "/";
      for (auto it = ix.known->lower_bound(below);
           it != ix.known->end() && it->first.starts_with(below);) {
        it = ix.known->erase(it);
      }
    }
  } catch (const Xapian::Error& e) {
    return Fail(failed(ix, e));
  }
  return {};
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
  SearchResult result;
  Index& ix = index();
  const std::lock_guard lock(ix.mu);
  auto db = reader(ix);
  if (!db) return Fail(std::move(db.error()));
  try {
    Xapian::QueryParser qp;
    qp.set_database(**db);
    qp.set_stemmer(stemmer());
    qp.set_stemming_strategy(Xapian::QueryParser::STEM_SOME);
    qp.set_default_op(Xapian::Query::OP_AND);
    // Phrases in quotes, the last word as a prefix; no boolean operators, so AND, OR
    // and NOT are words like any other.
    Xapian::Query q;
    try {
      q = qp.parse_query(text, Xapian::QueryParser::FLAG_PHRASE |
                                   Xapian::QueryParser::FLAG_PARTIAL |
                                   Xapian::QueryParser::FLAG_CJK_NGRAM |
                                   Xapian::QueryParser::FLAG_SPELLING_CORRECTION);
    } catch (const Xapian::QueryParserError&) {
      q = qp.parse_query(text,
                         Xapian::QueryParser::FLAG_PARTIAL | Xapian::QueryParser::FLAG_CJK_NGRAM);
    }
    if (q.empty()) return result;
    Xapian::Enquire enquire(**db);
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
      (void)qp.parse_query(text, Xapian::QueryParser::FLAG_CJK_NGRAM |
                                     Xapian::QueryParser::FLAG_SPELLING_CORRECTION);
      result.suggestion = qp.get_corrected_query_string();
      // A correction is offered only when it finds more: a rare word spelt right
      // has neighbours that are more common, not better.
      if (!result.suggestion.empty()) {
        Xapian::Enquire corrected(**db);
        try {
          corrected.set_query(
              qp.parse_query(result.suggestion, Xapian::QueryParser::FLAG_CJK_NGRAM));
          if (corrected.get_mset(0, 0, kSuggestBelow).get_matches_estimated() <= result.estimate) {
            result.suggestion.clear();
          }
        } catch (const Xapian::QueryParserError&) {
          result.suggestion.clear();
        }
      }
    }
  } catch (const Xapian::Error& e) {
    return Fail(failed(ix, e));
  }
  return result;
}

namespace {

std::mutex progress_mu;
IndexingProgress progress;
// Set when the process exits: a pass stops between documents.
std::atomic<bool> stop_requested{false};

struct OnDisk {
  std::string full_path;
  std::string file_name;
  std::string signature;
};

// Every document below the content root, as the overview lists them: not hidden,
// not a rendered .html, links not followed.
void listDocuments(const std::filesystem::path& dir, const std::string& rel,
                   std::map<std::string, OnDisk>& out) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    const std::string child = joinPath(rel, name);
    if (S_ISDIR(st.st_mode)) {
      listDocuments(entry.path(), child, out);
    } else if (S_ISREG(st.st_mode) && !name.ends_with(".html")) {
      out.emplace(child, OnDisk{rel, name, signatureOf(st)});
    }
  }
}

}  // namespace

namespace {

// A source as the index reads it; nothing (logged) when it cannot be read. A source
// larger than kMaxIndexedSource is indexed by its name alone.
std::optional<std::string> readSource(const OnDisk& d) {
  const std::string file = std::string(kContentRoot) + "/" + joinPath(d.full_path, d.file_name);
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  std::string source;
  if (!ec && size <= static_cast<uintmax_t>(kMaxIndexedSource)) {
    std::ifstream in(file, std::ios::binary);
    source.assign(std::istreambuf_iterator<char>(in), {});
    if (!in.good() && !in.eof()) ec = std::make_error_code(std::errc::io_error);
  }
  if (ec) {
    MKB_LOG_ERROR("search: cannot read {}: {}", file, ec.message());
    return std::nullopt;
  }
  return source;
}

}  // namespace

serverkit::Status SyncSearchIndex() {
  std::map<std::string, OnDisk> disk;
  listDocuments(std::filesystem::path(kContentRoot), "", disk);
  std::map<std::string, std::string> indexed;  // path -> signature
  {
    Index& ix = index();
    const std::lock_guard lock(ix.mu);
    auto db = open(ix);
    if (!db) return Fail(std::move(db.error()));
    if (!ix.known) {
      std::map<std::string, std::string> known;
      try {
        for (auto it = (*db)->postlist_begin(""); it != (*db)->postlist_end(""); ++it) {
          const Xapian::Document doc = (*db)->get_document(*it);
          const std::string data = doc.get_data();
          const size_t a = data.find(kFieldEnd);
          const size_t b = a == std::string::npos ? a : data.find(kFieldEnd, a + 1);
          if (b == std::string::npos) continue;
          known.emplace(joinPath(std::string_view(data).substr(0, a),
                                 std::string_view(data).substr(a + 1, b - a - 1)),
                        doc.get_value(kSignatureSlot));
        }
      } catch (const Xapian::Error& e) {
        return Fail(failed(ix, e));
      }
      ix.known = std::move(known);
    }
    indexed = *ix.known;
  }
  std::vector<const OnDisk*> todo;
  for (const auto& [path, d] : disk) {
    const auto it = indexed.find(path);
    if (it == indexed.end() || it->second != d.signature) todo.push_back(&d);
  }
  {
    const std::lock_guard lock(progress_mu);
    progress = {.indexing = !todo.empty(), .done = 0, .total = todo.size()};
  }
  for (const auto& [path, sig] : indexed) {
    if (disk.contains(path)) continue;
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (auto st = ForgetDocument(folder, name); !st) return st;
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
        p = prepare(d->full_path, d->file_name, *source, d->signature, &tally);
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
      if (queue.empty() || stop_requested) {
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
      if (auto st = store(*p, false); !st) MKB_LOG_ERROR("{}", st.error().Text());
    }
    if (batch >= kBatchSections || std::chrono::steady_clock::now() - last_commit > kCommitEvery) {
      if (auto st = commitIndex(); !st) MKB_LOG_ERROR("{}", st.error().Text());
      last_commit = std::chrono::steady_clock::now();
      batch = 0;
    }
    const std::lock_guard lock(progress_mu);
    ++progress.done;
  }
  reader.join();
  if (auto st = commitIndex(); !st) MKB_LOG_ERROR("{}", st.error().Text());
  // What the batches held in memory goes back to the system, not only to the heap.
  if (!todo.empty()) ::malloc_trim(0);
  const std::lock_guard lock(progress_mu);
  progress.indexing = false;
  return {};
}

IndexingProgress SearchIndexing() {
  const std::lock_guard lock(progress_mu);
  return progress;
}

namespace {

// The thread that keeps the index up to date. It is stopped and joined when the
// process exits, before what it uses goes: it is made after all of that.
class Indexer {
 public:
  Indexer() : thread_([this] { run(); }) { indexer_running = true; }
  ~Indexer() {
    stop_requested = true;  // a pass under way ends after its current document
    {
      const std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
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

  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      lock.unlock();
      const bool watched = DrainLibraryChanges();
      if (passes_held.load() == 0 && (pass_wanted.exchange(false) || !watched)) {
        if (auto st = SyncSearchIndex(); !st) MKB_LOG_ERROR("{}", st.error().Text());
      }
      commitDue();
      lock.lock();
      cv_.wait_for(lock, std::chrono::milliseconds(watched ? 500 : 2000), [this] { return stop_; });
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

SearchPassHold::SearchPassHold() { ++passes_held; }
SearchPassHold::~SearchPassHold() { --passes_held; }

void StartSearchIndexer() {
  // Everything the thread uses exists before it, so it is destroyed after it.
  (void)index();
  {
    // Until the first pass has looked, the index is not known to be up to date.
    const std::lock_guard lock(progress_mu);
    progress.indexing = true;
  }
  // Hidden names (ordering files, the visit count, a write under way) and rendered
  // pages are not indexed; a write's temporary file shows up again under its own name
  // when it is renamed.
  OnLibraryChange([](const LibraryChange& c) {
    if (c.everything || !(c.name.starts_with('.') || c.name.ends_with(".html"))) {
      pass_wanted = true;
    }
  });
  static Indexer indexer;
}

}  // namespace marrow::service
