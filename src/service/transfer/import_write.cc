/*
 * Carries out an import plan on the library, taking the documents' contents from the archive as it
 * is read again. The constructor sorts the planned items by kind, and Run works through the kinds
 * in turn, filling plan as it goes. Documents pass through a DocumentBatch, so their outcomes
 * reach plan by callbacks during a later Add or Flush, not where they are queued. An error that is
 * more than the refusal of one document ends the run, and what was written before it stays.
 */
#include "service/transfer/import_write.h"

#include <archive.h>
#include <archive_entry.h>

#include <map>
#include <set>
#include <string>
#include <utility>

#include "model/base/codes.h"
#include "model/ordered_file.h"
#include "serverkit/log/log.h"
#include "service/documents/dir.h"
#include "service/documents/upload.h"
#include "service/library/paths.h"
#include "service/transfer/import_archive.h"

namespace marrow::service {

namespace {

using serverkit::Status;
namespace codes = model::base;

// The second pass: the archive read again, and what the plan holds written.
class Writer {
 public:
  Writer(const ImportRequest& r, std::vector<Planned> planned) : r_(r) {
    for (Planned& p : planned) {
      if (p.kind == PlannedKind::kFolder) {
        folders_.push_back(std::move(p));
      } else if (p.kind == PlannedKind::kOrder) {
        orders_.push_back(std::move(p));
      } else {
        // The key is copied before p is moved from, since a pair builds its first member before
        // its second.
        files_.emplace(p.path, std::move(p));
      }
    }
  }

  void Run(ImportPlan& plan) {
    // Which folders take the archive's order is told by what they held before.
    for (const Planned& p : orders_) {
      if (OpenToOrder(p.folder)) open_to_order_.insert(p.folder);
    }
    // Folders first, each before what it holds; a folder there already is left as it is.
    std::vector<std::string> missing;
    for (const Planned& f : folders_) {
      if (!LibraryHolds(std::string(dirPath(f.path)), true)) missing.push_back(f.path);
    }
    if (auto st = CreateDirs(missing,
                             [&](const std::string& made) {
                               plan.folders.push_back(made);
                               NotePut(put_, made);
                             });
        !st) {
      // One path is added per folder made, so, with plan.folders empty at the start, its size is
      // the index of the one that failed: with two of three made, missing[2] is named.
      const size_t failed = plan.folders.size();  // the folders before it are made
      return stop(plan, failed < missing.size() ? missing[failed] : "", st.error());
    }
    auto a = OpenImportArchive(r_);
    if (!a) return stop(plan, "", a.error());
    archive_entry* e = nullptr;
    DocumentBatch documents;
    for (;;) {
      const int rc = archive_read_next_header(a->get(), &e);
      if (rc == ARCHIVE_EOF) break;
      // A warning still yields a usable entry; ARCHIVE_FAILED and ARCHIVE_FATAL lie below
      // ARCHIVE_WARN and end the import.
      if (rc < ARCHIVE_WARN) return stop(plan, "", ImportRefusal(archive_error_string(a->get())));
      auto parts = ImportNameParts(archive_entry_pathname_utf8(e));
      if (!parts) continue;
      const auto it = files_.find(ImportPath(r_.target, *parts, parts->size()));
      if (it == files_.end() || archive_entry_filetype(e) != AE_IFREG) continue;
      const Planned p = std::move(it->second);
      files_.erase(it);  // a second entry of the name was refused in the plan
      std::string text;
      la_ssize_t n = 0;
      while ((n = archive_read_data(a->get(), buf_.data(), buf_.size())) > 0) {
        text.append(buf_.data(), static_cast<size_t>(n));
      }
      if (n < 0) return stop(plan, p.path, ArchiveBroken(a->get()));
      std::vector<std::string>* lands = ImportDestination(plan, p, r_.replace);
      if (lands == nullptr) continue;
      // Runs on this thread during a later Add or Flush, when p is gone: path is therefore copied,
      // and lands must stay valid until then.
      auto done = [&plan, &put = put_, lands, path = p.path](const Status& st) {
        if (st) {
          lands->push_back(path);
          NotePut(put, path);
        } else if (st.error().Code() == &codes::BindDataFailed) {
          plan.refused.push_back({path, st.error().Text()});
        } else {
          stop(plan, path, st.error());
        }
      };
      // The callback has already put the reason in plan.stopped.
      if (!documents.Add(p.folder, p.name, std::move(text), std::move(done))) return;
    }
    // Placing a batch adds its documents to the ordering files, and the callbacks fill put_; both
    // must be over before the archive's order is applied.
    if (!documents.Flush()) return;
    std::vector<model::OrderedItem> applied;
    for (const Planned& p : orders_) {
      if (!OrderToApply(plan, p, open_to_order_.contains(p.folder), put_, applied)) continue;
      auto ordered = model::LoadOrderedFile(ContentTree(), orderedPath(p.folder));
      if (!ordered) return stop(plan, p.path, ordered.error());
      ordered->Orders = std::move(applied);
      if (auto st = ordered->Save(); !st) return stop(plan, p.path, st.error());
      plan.orders.push_back(p.path);
    }
    plan.done = true;
  }

 private:
  // Only records the reason; the caller still has to return.
  static void stop(ImportPlan& plan, const std::string& path, const serverkit::Error& err) {
    plan.stopped = path.empty() ? err.Text() : path + ": " + err.Text();
    MKB_LOG_ERROR("import stopped: {}", plan.stopped);
  }

  const ImportRequest& r_;
  std::vector<Planned> folders_;
  std::map<std::string, Planned> files_;  // documents
  std::vector<Planned> orders_;           // ordering files, in the archive's order
  std::set<std::string> open_to_order_;
  PutNames put_;
  std::vector<char> buf_ = std::vector<char>(kImportReadBlock);
};

}  // namespace

void WriteImport(const ImportRequest& r, std::vector<Planned> planned, ImportPlan& plan) {
  Writer(r, std::move(planned)).Run(plan);
}

}  // namespace marrow::service
