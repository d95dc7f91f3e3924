#pragma once

#include <string>
#include <string_view>

#include "serverkit/error/error.h"
#include "serverkit/http/protocol/multipart_form.h"
#include "service/markdown/convert.h"

namespace marrow::service {

// Where the converter fetches tweet cards; tests point it at a loopback server.
extern markdown::ConverterOptions UploadConverterOptions;

// The document name of an uploaded file: the last element of the name as sent
// ("dir/x.md" gives "x.md"; trailing "/" dropped; "" gives ".", all "/" gives "/").
std::string UploadName(std::string_view filename);

// Stores an uploaded Markdown document in the library directory filePath: converts it,
// writes source and HTML beside each other (each atomically), then puts it at the top
// of the directory's ordering file. The return code travels in the error:
// BindDataFailed for a path outside the content root, UnknownError when the working
// directory or the uploaded content cannot be read, ParseMarkdownFailed, and
// SaveFileFailed for any write or for the ordering file.
[[nodiscard]] serverkit::Status Upload(const serverkit::http::FormFile& file,
                                       std::string_view filePath);
// The same for a source already in memory, named name. An import records its
// documents in the history and the search index once, for all of them: record and
// index say whether this document's store does.
struct StoreOptions {
  std::string_view action = "upload";  // in the history
  bool record = true;
  bool index = true;
};
[[nodiscard]] serverkit::Status StoreDocument(std::string_view filePath, const std::string& name,
                                              std::string_view source, const StoreOptions& options);

}  // namespace marrow::service
