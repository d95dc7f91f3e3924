#pragma once

#include <string>
#include <string_view>

#include <vector>

#include <boost/json/fwd.hpp>

#include "serverkit/error/error.h"

// Deleting library entries. filePath is a request's full_path (a directory relative to
// the content root), fileName its file_name; callers have confined both first.
namespace marrow::service {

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

}  // namespace marrow::service
