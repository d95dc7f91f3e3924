#pragma once

#include <string>
#include <string_view>

#include "serverkit/error/error.h"

// What the document endpoints read. filePath is a request's full_path (a directory
// relative to the content root), fileName its file_name; callers have confined both
// first (ConfineDir, ConfineEntry).
namespace marrow::service {

// The disk path of a document's HTML and of its Markdown source. Whether the file is
// there is found out by opening it to send it.
std::string MdHtml(std::string_view filePath, std::string_view fileName);
std::string Download(std::string_view filePath, std::string_view fileName);

// The error for a document that is not there: the status query's, as the system words
// it ("stat static/Attacks/x.md.html: no such file or directory").
serverkit::Error DocumentMissing(const std::string& path, int err);

}  // namespace marrow::service
