#include "service/search/upkeep.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <utility>

#include "service/library/document_lock.h"
#include "service/library/kind.h"
#include "service/search/disk.h"
#include "service/search/index.h"
#include "utils/flags/settings.h"

namespace marrow::service::search_internal {

namespace {

// Changes on disk kept to be looked at one by one; past this many, the index counts
// as behind until the next pass, whatever they were.
constexpr size_t kMaxPendingChanges = 4096;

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
  if (::lstat(SourceFile(path).c_str(), &st) != 0) {
    return errno == ENOENT && self == known.end() && known_below == 0;
  }
  if (S_ISREG(st.st_mode)) {
    return self != known.end() && self->second == SignatureOf(st) && known_below == 0;
  }
  if (!S_ISDIR(st.st_mode) || self != known.end()) return self == known.end() && known_below == 0;
  size_t found = 0;
  bool same = true;
  WalkDocuments(
      path,
      [&](const std::string& doc, const struct stat& s) {
        const auto k = known.find(doc);
        same = k != known.end() && k->second == SignatureOf(s);
        ++found;
        return same;
      },
      [&same](const std::string&, int) { same = false; });
  return same && found == known_below;
}

// Whether a name is one the index never looks below or at.
bool hiddenFolder(std::string_view dir) {
  for (size_t at = 0; at <= dir.size();) {
    const size_t slash = std::min(dir.find('/', at), dir.size());
    const EntryKind kind = KindOf(dir.substr(at, slash - at));
    if (slash > at && (kind == EntryKind::kHidden || kind == EntryKind::kOrdering)) return true;
    at = slash + 1;
  }
  return false;
}

}  // namespace

Wake& TheWake() {
  static Wake w;
  return w;
}

void WakeIndexer() {
  Wake& w = TheWake();
  {
    const std::lock_guard lock(w.mu);
    w.woken = true;
  }
  w.cv.notify_all();
}

void NeedPass() {
  pass_wanted = true;
  WakeIndexer();
}

Upkeep& TheUpkeep() {
  static Upkeep u;
  return u;
}

void MarkBehind() {
  Upkeep& u = TheUpkeep();
  const std::lock_guard lock(u.mu);
  u.marked = ++u.seq;
}

IndexingProgress Behind(Index& ix) {
  Upkeep& u = TheUpkeep();
  for (;;) {
    std::string path;
    uint64_t seq = 0;
    {
      const std::lock_guard lock(u.mu);
      IndexingProgress p = u.progress;
      bool left = p.indexing && u.forgetting;
      for (size_t i = p.done; p.indexing && !left && i < u.todo.size(); ++i) {
        left = !Touched(ix, u.todo[i]);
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

void NoteLibraryChange(const LibraryChange& c) {
  if (c.everything || (c.dir.empty() && c.name.empty())) {
    pass_wanted = true;
    MarkBehind();
    return;
  }
  if ((!c.name.empty() && KindOf(c.name) != EntryKind::kEntry) || hiddenFolder(c.dir)) return;
  std::string path = DocumentPath(c.dir, c.name);
  Upkeep& u = TheUpkeep();
  const std::lock_guard lock(u.mu);
  if (u.pending.size() >= kMaxPendingChanges && !u.pending.contains(path)) {
    u.marked = ++u.seq;
    pass_wanted = true;
    return;
  }
  u.pending[std::move(path)] = ++u.seq;
}

bool PendingLacked() {
  Upkeep& u = TheUpkeep();
  Index& ix = TheIndex();
  for (;;) {
    std::string path;
    uint64_t seq = 0;
    {
      const std::lock_guard lock(u.mu);
      if (u.pending.empty()) return false;
      std::tie(path, seq) = *u.pending.begin();
    }
    // A change the server makes holds its paths until it has told the index what it
    // did: looked at before it ends, the index would seem to lack it.
    { const DocumentLock waited(SourceFile(path)); }
    bool held = false;
    {
      const std::lock_guard lock(ix.mu);
      held = ix.known && holdsPath(*ix.known, path);
    }
    if (!held) return true;
    const std::lock_guard lock(u.mu);
    if (auto it = u.pending.find(path); it != u.pending.end() && it->second == seq) {
      u.pending.erase(it);
    }
  }
}

void DrainChanges() {
  if (indexer_running.load()) (void)DrainLibraryChanges();
}

}  // namespace marrow::service::search_internal

namespace marrow::service {

IndexingProgress SearchIndexing() {
  search_internal::DrainChanges();
  search_internal::Index& ix = search_internal::TheIndex();
  const std::lock_guard lock(ix.mu);
  if (utils::flags::ReadOnly) return {};
  return search_internal::Behind(ix);
}

void MarkSearchIndexBehind() {
  if (utils::flags::ReadOnly) return;
  search_internal::MarkBehind();
  search_internal::NeedPass();
}

SearchPassHold::SearchPassHold() { ++search_internal::passes_held; }
SearchPassHold::~SearchPassHold() {
  // Behind from here until the pass that takes what was written ends.
  search_internal::MarkBehind();
  --search_internal::passes_held;
  search_internal::NeedPass();
}

}  // namespace marrow::service
