#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "serverkit/error/error.h"
#include "serverkit/http/body_stream.h"

namespace marrow::service {

// The whole library as one archive, made while it is sent: every folder, source and
// ordering file below the content root (and with html the rendered pages too), each
// entry with its file's own time, paths relative to the content root, so that the
// archive imported into an empty library gives it back as it was. Hidden files other
// than ordering files, and symbolic links, are left out. A file that vanishes or
// changes while it is read is named in a last entry, "export-report.txt"; the archive
// stays whole.
struct ExportStarted {
  std::shared_ptr<serverkit::http::BodyStream> body;
  std::string file_name;     // e.g. "library-2026-12-31.tar.gz"
  std::string content_type;  // e.g. "application/gzip"
};

// Starts an export on a thread of its own; format is "tar", "tar.gz" or "zip".
// Refused (BindDataFailed) for another format; an error while too many run at once.
[[nodiscard]] serverkit::Result<ExportStarted> StartExport(std::string_view format, bool html);

// The name of the report entry, at the archive's top; entries come in byte order of
// their names, each folder before what it holds.
inline constexpr std::string_view kExportReportName = "export-report.txt";

}  // namespace marrow::service
