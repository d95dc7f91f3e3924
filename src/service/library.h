#pragma once

#include <string>
#include <string_view>

#include <vector>

#include <boost/json/fwd.hpp>

#include "serverkit/error/error.h"

// The library operations behind the document and administrator endpoints. filePath is
// a request's full_path (a directory relative to the content root), fileName its
// file_name. Callers have confined both paths first (ConfineDir, ConfineEntry).
namespace marrow::service {

// The disk path of a document's HTML and of its Markdown source. Whether the file is
// there is found out by opening it to send it.
std::string MdHtml(std::string_view filePath, std::string_view fileName);
std::string Download(std::string_view filePath, std::string_view fileName);

// The error for a document that is not there: the status query's, as the system words
// it ("stat static/Attacks/x.md.html: no such file or directory").
serverkit::Error DocumentMissing(const std::string& path, int err);

// Removes a document (source, then its HTML) or a library directory, then the entry
// from its directory's ordering file. A directory whose ordering file holds a list,
// even an empty one, is refused by the system (it is not empty); one whose list is
// absent goes with everything in it. The return code travels in the error:
// SaveFileFailed when the parent's ordering file cannot be loaded, none otherwise.
[[nodiscard]] serverkit::Status Delete(std::string_view filePath, std::string_view fileName);
// Carries a deletion the journal holds through (journal.h): a document whose source is
// gone loses its HTML and rank, a folder goes whole. Adds the paths it changed to touched.
[[nodiscard]] serverkit::Status RecoverDelete(const boost::json::object& note,
                                              std::vector<std::string>& touched);

// Move an entry one place up (towards rank 1) or down in its directory's order. An
// entry not listed, or already at the edge, changes nothing and is no error.
[[nodiscard]] serverkit::Status OrderIncrease(std::string_view filePath, std::string_view fileName);
[[nodiscard]] serverkit::Status OrderDecrease(std::string_view filePath, std::string_view fileName);

}  // namespace marrow::service
