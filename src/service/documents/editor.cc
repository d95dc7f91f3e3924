#include "service/documents/editor.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "model/base/codes.h"
#include "model/ordered_file.h"
#include "serverkit/http/protocol/etag.h"
#include "serverkit/json/writer.h"
#include "serverkit/log/log.h"
#include "serverkit/utils/quote.h"
#include "service/documents/conversion_budget.h"
#include "service/documents/store.h"
#include "service/documents/upload.h"
#include "service/library/changes.h"
#include "service/library/document_lock.h"
#include "service/library/paths.h"
#include "utils/files.h"

namespace marrow::service {

namespace {

using serverkit::Fail;
using serverkit::Status;
namespace codes = model::base;

// Saves of texts this long give the memory their conversion took back at once.
constexpr size_t kTrimAfterBytes = size_t{256} << 10;

serverkit::Error refused(std::string text) {
  return serverkit::Error(std::move(text), &codes::BindDataFailed);
}

// The checks every text an editor sends must pass.
Status checkText(std::string_view text, std::string_view what) {
  if (const size_t at = text.find('\0'); at != std::string_view::npos) {
    return Fail(refused(std::string(what) + " holds a NUL byte at offset " + std::to_string(at)));
  }
  if (const size_t at = serverkit::json::InvalidUtf8At(text); at != std::string_view::npos) {
    return Fail(refused(std::string(what) + " is not valid UTF-8 at offset " + std::to_string(at)));
  }
  return {};
}

// "abc", "\"abc\"" and "W/\"abc\"" all name version abc.
std::string_view bareVersion(std::string_view v) {
  if (v.starts_with("W/")) v.remove_prefix(2);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

// The current source, nullopt when there is none; a folder there is refused.
serverkit::Result<std::optional<std::string>> currentSource(const std::string& path,
                                                            std::string_view requested) {
  const serverkit::file::Tree& tree = ContentTree();
  auto fd = tree.Open(path, O_RDONLY | O_NOFOLLOW);
  if (!fd) {
    const int err = fd.error().Errno();
    if (err == ENOENT) return std::optional<std::string>();
    return Fail(RefuseIfOutside(std::move(fd.error()), requested));
  }
  struct stat info {};
  if (::fstat(fd->Get(), &info) != 0) return Fail(serverkit::SystemError("stat", path, errno));
  if (S_ISDIR(info.st_mode)) {
    return Fail(refused("path " + serverkit::utils::Quote(requested) + " is a folder"));
  }
  auto text = utils::ReadFile(tree, path);
  if (!text) return Fail(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

markdown::ConverterOptions previewOptions() {
  markdown::ConverterOptions options = StoreConverterOptions;
  options.cached_tweets_only = true;
  return options;
}

serverkit::Result<SaveResult> store(const SaveRequest& r) {
  auto source_path = ConfineEntry(r.full_path, r.file_name);
  if (!source_path) return Fail(std::move(source_path.error()));
  const std::string requested = RequestedPath(r.full_path, r.file_name);
  if (Status st = CheckEntryName(r.file_name); !st) return Fail(std::move(st.error()));
  if (Status st = CheckNewName(requested); !st) return Fail(std::move(st.error()));
  if (Status st = checkText(r.text, "text"); !st) return Fail(std::move(st.error()));

  auto booking = Conversions().Book(r.text.size());
  if (!booking) return Fail(std::move(booking.error()).WithCode(&codes::ParseMarkdownFailed));

  // Writers of one document take turns from the version check to the last write, so
  // the check holds for what is written; a move of its folder waits too.
  const DocumentLock held(*source_path);
  // The folder is one the library holds: a save creates documents, not folders.
  {
    auto folder = ContentTree().Open(dirPath(r.full_path), O_RDONLY | O_DIRECTORY);
    if (!folder) {
      if (serverkit::file::LeadsOut(folder.error())) return Fail(PathRefused(requested));
      return Fail(refused("folder " + serverkit::utils::Quote(r.full_path) + " does not exist"));
    }
  }
  const std::vector<std::string> paths = {LibraryRelative(*source_path),
                                          LibraryRelative(orderedPath(r.full_path))};
  ChangeInFlight change(paths);
  auto current = currentSource(*source_path, requested);
  if (!current) return Fail(std::move(current.error()));
  const std::string_view wanted = bareVersion(r.version);
  SaveResult result;
  result.exists = current->has_value();
  result.version = result.exists ? SourceVersion(**current) : std::string();
  if (wanted != result.version) {
    result.conflict = true;
    result.why = !result.exists   ? requested + " was deleted after version " + std::string(wanted)
                 : wanted.empty() ? requested + " exists already; load it before saving over it"
                                  : requested + " changed after version " + std::string(wanted) +
                                        "; it is at version " + result.version;
    return result;
  }

  StagedDocument doc;
  if (Status st = CheckStoreName(r.full_path, r.file_name, doc); !st)
    return Fail(std::move(st.error()));
  // Ranked as an upload ranks a new document; a changed one keeps its place.
  doc.top = !result.exists;
  doc.sections.emplace();  // the index takes them from the conversion's own parse
  if (Status st = ConvertAndStage(r.text, StoreConverterOptions, doc); !st) {
    return Fail(std::move(st.error()));
  }
  if (Status st = SyncStaged({&doc}); !st) return Fail(std::move(st.error()));
  if (Status st = PlaceDocuments({&doc}, {}); !st) return Fail(std::move(st.error()));
  result.created = !result.exists;
  result.exists = true;
  result.version = doc.version;
  result.history =
      change.Made(Change{.action = "save", .paths = paths, .stored = {StoredOf(doc, r.text)}});
  return result;
}

}  // namespace

std::string SourceVersion(std::string_view source) { return serverkit::http::DigestOf(source); }

serverkit::Result<std::string> Preview(std::string_view text) {
  if (text.size() > kMaxPreviewBytes) {
    return Fail(refused("text of " + std::to_string(text.size()) + " bytes is longer than the " +
                        std::to_string(kMaxPreviewBytes) + " bytes a preview takes"));
  }
  if (Status st = checkText(text, "text"); !st) return Fail(std::move(st.error()));
  auto html = markdown::ConvertMarkdown(text, previewOptions());
  if (!html) return Fail(std::move(html.error()).WithCode(&codes::ParseMarkdownFailed));
  return html;
}

serverkit::Result<SaveResult> Save(const SaveRequest& request) {
  auto result = store(request);
  // A conversion's parse tree is many times the document: a large one goes back to the
  // system now (as an upload's does), not to this worker thread's arena. A trim walks
  // every arena's free pages, some milliseconds, which a typical save's few hundred
  // kilobytes of tree do not repay.
  if (request.text.size() >= kTrimAfterBytes) ::malloc_trim(0);
  return result;
}

}  // namespace marrow::service
