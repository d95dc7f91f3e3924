#include "service/search/update.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "serverkit/log/log.h"
#include "service/search/disk.h"
#include "service/search/index.h"
#include "service/search/search.h"
#include "service/search/upkeep.h"

namespace marrow::service::search_internal {

namespace {

using serverkit::Fail;

// What a change stored outside a pass does about its commit: true, make it now.
bool commitNow() {
  if (indexer_running.load()) {
    commit_due.store(true);
    return false;
  }
  return true;
}

serverkit::Status indexDocument(std::string_view full_path, std::string_view file_name,
                                std::string_view source, std::string_view signature,
                                const std::vector<markdown::Section>* sections, bool commit) {
  std::string version(signature);
  if (version.empty()) version = VersionOnDisk(DocumentPath(full_path, file_name), source);
  if (sections != nullptr) {
    return Store(Prepare(full_path, file_name, *sections, std::move(version), nullptr), commit,
                 Storer{});
  }
  // The sections read here go before the index takes the document: a large one's
  // would otherwise sit beside all the index holds of it in memory until it commits.
  Prepared p =
      Prepare(full_path, file_name, markdown::SplitSections(source), std::move(version), nullptr);
  return Store(p, commit, Storer{});
}

serverkit::Status forgetDocument(std::string_view full_path, std::string_view file_name,
                                 bool commit) {
  const std::string path = DocumentPath(full_path, file_name);
  Index& ix = TheIndex();
  const std::lock_guard lock(ix.mu);
  for (int attempt = 0;; ++attempt) {
    auto db = OpenIndex(ix);
    if (!db) return Fail(std::move(db.error()));
    try {
      (*db)->delete_document(DocumentTerm(path));
      (*db)->delete_document(FolderTerm(path));
      if (commit) {
        (*db)->commit();
        NoteCommitted(ix);
      }
      if (ix.known) {
        ix.known->erase(path);
        const std::string below = path + "/";
        for (auto it = ix.known->lower_bound(below);
             it != ix.known->end() && it->first.starts_with(below);) {
          it = ix.known->erase(it);
        }
      }
      NoteTouched(ix, path);
      return {};
    } catch (const Xapian::Error& e) {
      ix.known.reset();
      if (HandleError(ix, e) != Fault::kOther && attempt == 0) continue;
      return Fail(ErrorText(e));
    }
  }
}

void logged(const serverkit::Status& st) {
  if (!st) MKB_LOG_ERROR("{}", st.error().Text());
}

// What a change did, in the index by the time the change answers; an index that cannot
// be written is brought up to date by the next pass.
class SearchIndexState : public DerivedState {
 public:
  std::string After(const Change& change, std::string /*before*/) override {
    for (const std::string& path : change.removed) {
      const size_t slash = path.rfind('/');
      logged(slash == std::string::npos
                 ? forgetDocument("", path, false)
                 : forgetDocument(std::string_view(path).substr(0, slash),
                                  std::string_view(path).substr(slash + 1), false));
    }
    for (const StoredDocument& d : change.stored) {
      // The file's status as it went in tells its version; without one, the file is
      // read to see whether it holds the text.
      const std::string signature = d.st.st_ino != 0 ? SignatureOf(d.st) : std::string();
      logged(indexDocument(d.folder, d.name, d.source, signature, d.sections, false));
    }
    // What lies below is looked at by a pass, which this asks for.
    if (change.bulk) MarkSearchIndexBehind();
    if (change.removed.empty() && change.stored.empty()) return {};
    if (commitNow()) {
      logged(CommitIndex());
    } else if (std::any_of(change.stored.begin(), change.stored.end(), [](const StoredDocument& d) {
                 return d.source.size() > kLargeDocument;
               })) {
      // What the index holds of a large document uncommitted is freed by the commit,
      // after the writer gave its own memory back: the indexer commits at once and then
      // gives that back too, before it adds to the next large conversion's peak.
      trim_due.store(true);
      WakeIndexer();
    }
    return {};
  }
};

}  // namespace

serverkit::Status Store(const Prepared& p, bool commit, Storer by) {
  Index& ix = TheIndex();
  const std::lock_guard lock(ix.mu);
  for (int attempt = 0;; ++attempt) {
    auto db = OpenIndex(ix);
    if (!db) return Fail(std::move(db.error()));
    if (by.pass && (ix.epoch != by.epoch || Touched(ix, p.path))) return {};
    try {
      Xapian::WritableDatabase& w = **db;
      w.delete_document(DocumentTerm(p.path));
      for (const auto& doc : p.sections) w.add_document(doc);
      for (const auto& [word, freq] : p.spelling) w.add_spelling(word, freq);
      if (commit) {
        w.commit();
        NoteCommitted(ix);
      }
      if (ix.known) (*ix.known)[p.path] = p.version;
      if (!by.pass) NoteTouched(ix, p.path);
      return {};
    } catch (const Xapian::Error& e) {
      // What the index holds of it is no longer known: the next pass reads it again.
      ix.known.reset();
      if (HandleError(ix, e) != Fault::kOther && !by.pass && attempt == 0) continue;
      return Fail(ErrorText(e));
    }
  }
}

DerivedState& IndexState() {
  static SearchIndexState state;
  return state;
}

}  // namespace marrow::service::search_internal

namespace marrow::service {

serverkit::Status IndexDocument(std::string_view full_path, std::string_view file_name,
                                std::string_view source, std::string_view signature,
                                const std::vector<markdown::Section>* sections) {
  return search_internal::indexDocument(full_path, file_name, source, signature, sections,
                                        search_internal::commitNow());
}

serverkit::Status ForgetDocument(std::string_view full_path, std::string_view file_name) {
  return search_internal::forgetDocument(full_path, file_name, search_internal::commitNow());
}

}  // namespace marrow::service
