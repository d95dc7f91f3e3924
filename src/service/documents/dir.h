#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "serverkit/error/error.h"

namespace marrow::service {

// Creates the library directory dir (relative to the content root, "/"-separated)
// with its missing parents, gives it an ordering file unless it has one, and puts it
// at the top of its parent directory's list when it is not a category.
//
// The return code travels in the error (Error::Code()): DirTooDeep when dir has more
// "/" than the depth limit allows (counted in the text as given, so repeated or
// trailing "/" count); BindDataFailed when dir, or the parent step of dir as written,
// resolves outside the content root; none for file-system and ordering-file
// failures, which the caller answers as "Unknown error". Nothing is touched before
// both checks pass; later failures leave what earlier steps made.
//
// The parent and name are taken from the cleaned path, so "Attacks/" is the category
// Attacks and "Attacks/../Defenses/x" registers x in Defenses. An existing directory
// keeps its ordering file and ranks and is lifted to the top of its parent again.
[[nodiscard]] serverkit::Status CreateDir(std::string_view dir);
// Creates dirs, each listed before what it holds, as CreateDir would one after the
// other, without recording them in the history (an import records all it made at
// once), at a fraction of the cost: each parent's ordering file is written once for
// all its new folders. made is told of each folder in place. Stops at the first
// folder refused or failed, with its error; the folders before it are in place.
// Takes folders that a change being made when the server stopped had made out again
// (journal.h), with their ranks in their parents. Adds the paths it changed to touched.
[[nodiscard]] serverkit::Status RecoverMkdir(const boost::json::object& note,
                                             std::vector<std::string>& touched);
[[nodiscard]] serverkit::Status CreateDirs(const std::vector<std::string>& dirs,
                                           const std::function<void(const std::string&)>& made);

}  // namespace marrow::service
