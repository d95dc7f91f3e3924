#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "serverkit/error/error.h"

// Writing documents in the browser: the preview of a text as the converter would store
// it, and saves that never overwrite a version the writer has not seen.
namespace marrow::service {

// The longest text a preview takes; a save takes what an upload takes.
inline constexpr size_t kMaxPreviewBytes = 2 << 20;

// A source's version: the digest its content gives (the entity tag of its download,
// without the quotes). The same text has the same version everywhere.
std::string SourceVersion(std::string_view source);

// The HTML the converter would store for text, with heading ids and embeds; tweets
// from cards fetched before, or as links, so it never waits on the network. Refused
// (BindDataFailed) for a text that is longer than kMaxPreviewBytes, not UTF-8, or
// holds a NUL byte. Writes nothing.
[[nodiscard]] serverkit::Result<std::string> Preview(std::string_view text);

struct SaveRequest {
  std::string full_path;  // the document's folder, relative to the content root
  std::string file_name;  // its source's name
  std::string text;       // the whole new source
  // The version the writer started from (SourceVersion, quotes and a weak "W/"
  // allowed); empty for a document the writer means to create.
  std::string version;
};

struct SaveResult {
  // The document changed since the writer's version (or exists, for one meant to be
  // created, or is gone, for one meant to be changed): nothing was written, and
  // version and exists tell what the library holds now.
  bool conflict = false;
  bool exists = false;
  std::string version;  // after a save, the new version
  bool created = false;
  std::string why;      // for a conflict, what it is in words
  std::string history;  // why the history could not record the save; empty when it did
};

// Stores text as the document's source and its conversion as its HTML, each replaced
// atomically, as an upload stores them, if the document is still at the writer's
// version. A new document goes to the top of its folder's order; a changed one keeps
// its rank. The folder must exist. Refused (BindDataFailed) for a path outside the
// library, a name that is empty, hidden, holds "/" or ends in ".html", a text that is
// not UTF-8 or holds a NUL byte, and an entry that is a folder. The return code of
// other failures travels in the error (ParseMarkdownFailed, SaveFileFailed).
[[nodiscard]] serverkit::Result<SaveResult> Save(const SaveRequest& request);

}  // namespace marrow::service
