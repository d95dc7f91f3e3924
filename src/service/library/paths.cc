/*
 * Turns the directory and entry names of a request into cleaned disk paths below the content root,
 * and refuses those that leave it. The path builders only join and clean; ConfineDir and
 * ConfineEntry run isValidPath on the result before handing it out. That check reads the text
 * alone, so a symbolic link leading outside shows up only as a failed file operation, whose error
 * RefuseIfOutside rewords. The name checks are separate calls.
 */
#include "service/library/paths.h"

#include "model/base/codes.h"
#include "serverkit/json/writer.h"
#include "serverkit/utils/quote.h"
#include "service/library/kind.h"

namespace marrow::service {

const serverkit::file::Tree& ContentTree() {
  // Built on the first call and shared from then on; the language makes this initialization
  // thread-safe.
  static const serverkit::file::Tree tree{std::string(kContentRoot)};
  return tree;
}

serverkit::Error PathRefused(std::string_view requested) {
  // Quotes, backslashes and control bytes escaped, so that a hostile name can neither
  // forge nor cut the log line or answer that shows it; other bytes as they came.
  std::string text = "path " + serverkit::utils::QuoteControls(requested);
  text.append(requested.find('\0') != std::string_view::npos ? " contains a NUL byte"
                                                             : " is outside the content root");
  return serverkit::Error(std::move(text), &model::base::BindDataFailed);
}

std::string dirPath(std::string_view filePath) { return JoinPath({kContentRoot, filePath}); }

std::string markdownPath(std::string_view filePath, std::string_view fileName) {
  return JoinPath({dirPath(filePath), fileName});
}

std::string htmlPath(std::string_view filePath, std::string_view fileName) {
  return markdownPath(filePath, fileName) + ".html";
}

std::string orderedPath(std::string_view filePath) {
  return JoinPath({dirPath(filePath), kOrderedFileName});
}

bool isValidPath(std::string_view cleaned, PathKind kind) {
  if (cleaned.find('\0') != std::string_view::npos) return false;
  if (cleaned == kContentRoot) return kind == PathKind::Dir;
  // The slash is required: "static/a" passes, while "static2/a" shares the prefix but fails. The
  // size test keeps the index in range.
  return cleaned.size() > kContentRoot.size() && cleaned.starts_with(kContentRoot) &&
         cleaned[kContentRoot.size()] == '/';
}

serverkit::Result<std::string> ConfineDir(std::string_view full_path) {
  std::string dir = dirPath(full_path);
  if (!isValidPath(dir, PathKind::Dir)) return serverkit::Fail(PathRefused(full_path));
  return dir;
}

std::string LibraryRelative(std::string_view disk_path) {
  if (disk_path == kContentRoot) return {};
  if (disk_path.starts_with(kContentRoot) && disk_path.size() > kContentRoot.size() &&
      disk_path[kContentRoot.size()] == '/') {
    disk_path.remove_prefix(kContentRoot.size() + 1);
  }
  // A path not below the root comes back unchanged, so the result does not show whether a prefix
  // was removed.
  return std::string(disk_path);
}

std::string RequestedPath(std::string_view full_path, std::string_view file_name) {
  std::string requested(full_path);
  if (!requested.empty()) requested.push_back('/');
  requested.append(file_name);
  return requested;
}

serverkit::Result<std::string> ConfineEntry(std::string_view full_path,
                                            std::string_view file_name) {
  // The directory is checked on its own because joining could hide an escape: ".." with
  // "static/x.md" cleans to "static/x.md", which would pass as an entry.
  if (!isValidPath(dirPath(full_path), PathKind::Dir)) {
    return serverkit::Fail(PathRefused(full_path));
  }
  std::string entry = markdownPath(full_path, file_name);
  // The entry name can climb too: "Attacks" with ".." cleans to "static", the root itself, which
  // is no entry.
  if (!isValidPath(entry, PathKind::Entry)) {
    return serverkit::Fail(PathRefused(RequestedPath(full_path, file_name)));
  }
  return entry;
}

serverkit::Status CheckNewName(std::string_view requested) {
  if (serverkit::json::InvalidUtf8At(requested) != std::string_view::npos) {
    return serverkit::Fail("path " + serverkit::utils::Quote(requested) + " is not valid UTF-8",
                           &model::base::BindDataFailed);
  }
  return {};
}

serverkit::Error RefuseIfOutside(serverkit::Error err, std::string_view requested) {
  if (serverkit::file::LeadsOut(err)) return PathRefused(requested);
  return err;
}

serverkit::Status CheckEntryName(std::string_view name) {
  const auto refuse = [&](std::string_view why) {
    return serverkit::Fail(std::string(name.empty() ? "file name" : "file name ") +
                               (name.empty() ? "" : serverkit::utils::Quote(name) + " ") +
                               std::string(why),
                           &model::base::BindDataFailed);
  };
  if (name.empty()) return refuse("is empty");
  // Tested before KindOf, which looks only at the start and end of a name and would take "a/.b"
  // for a plain entry.
  if (name.find('/') != std::string_view::npos) return refuse("holds a \"/\"");
  switch (KindOf(name)) {
    // The dot rule behind this kind also catches "." and "..", which name directories instead of a
    // new entry.
    case EntryKind::kHidden:
    case EntryKind::kOrdering:
      return refuse("is hidden");
    case EntryKind::kPage:
      return refuse("ends in \".html\", which rendered pages take");
    case EntryKind::kEntry:
      break;
  }
  return {};
}

}  // namespace marrow::service
