/*
 * Passes library changes on to the history and the search index. EnsureDerivedStates registers one
 * object for each; History records around a change, while Index acts only after it.
 */
#include "service/documents/derived.h"

#include <mutex>

#include "serverkit/log/log.h"
#include "service/history/history_record.h"
#include "service/library/changes.h"
#include "service/search/search.h"

namespace marrow::service {

namespace {

class History : public DerivedState {
 public:
  void Before(const std::vector<std::string>& paths) override { RecordBefore(paths); }
  std::string After(const Change& c) override { return RecordAfter(c.action, c.paths, c.what); }
};

class Index : public DerivedState {
 public:
  std::string After(const Change& c) override {
    if (c.bulk) MarkSearchIndexBehind();
    for (const std::string& removed : c.removed) {
      const size_t slash = removed.rfind('/');
      const std::string folder = slash == std::string::npos ? "" : removed.substr(0, slash);
      // For "a/b/c.md" the folder is "a/b" and the name "c.md"; without a slash, npos + 1 wraps to
      // 0 and the whole text is the name.
      if (auto st = ForgetDocument(folder, removed.substr(slash + 1)); !st) {
        MKB_LOG_ERROR("{}", st.error().Text());
      }
    }
    // Stored documents come after the removed ones, so a path in both lists ends up indexed.
    for (const StoredDocument& d : c.stored) {
      if (auto st = IndexDocument(d.folder, d.name, d.source); !st) {
        MKB_LOG_ERROR("{}", st.error().Text());
      }
    }
    return {};
  }
};

}  // namespace

void EnsureDerivedStates() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Static, so the objects outlive this call.
    static History history;
    static Index index;
    RegisterDerivedState(history);
    RegisterDerivedState(index);
  });
}

}  // namespace marrow::service
