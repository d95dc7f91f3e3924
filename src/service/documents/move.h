#pragma once

#include <string>
#include <string_view>

#include <vector>

#include <boost/json/fwd.hpp>

#include "serverkit/error/error.h"

// Renaming and moving library entries: a document (its source and HTML together) or a
// folder with everything in it, within its folder or into another one.
namespace marrow::service {

// Where earlier versions of the server wrote a move down before its first step; a
// move cut short there is finished at the next start as one of the journal's.
inline constexpr const char* kMoveJournalPath = "var/move.journal";

struct MoveRequest {
  std::string full_path;  // the entry's folder, relative to the content root
  std::string file_name;  // the entry: a document's source name or a folder's name
  std::string to_path;    // the folder it goes into (full_path when empty)
  std::string to_name;    // its new name (file_name when empty)
};

struct MoveResult {
  bool folder = false;  // a folder moved, not a document
  int64_t rank = 0;     // its rank in the folder it went to; 0 when unranked
  std::string history;  // why the history could not record the move; empty when it did
};

// Moves the entry, never over an existing one. Its rank goes with it: the same place
// within its folder, the same rank in another (the entries from there on moving down
// one; past the end, the end); an unranked entry stays unranked. Refused
// (BindDataFailed) for paths outside the library, a category or the library's top as
// source or destination, a folder that does not exist, a name that is empty, hidden,
// holds "/", ends in ".html" or is not UTF-8, a destination that exists, and a folder
// moved into itself; DirTooDeep for a folder whose deepest part would pass the depth
// limit. Other failures carry SaveFileFailed.
[[nodiscard]] serverkit::Result<MoveResult> Move(const MoveRequest& request);

// Finishes a move kMoveJournalPath holds, if any, and removes it; and a move the
// journal holds (journal.h). Each adds the paths it changed to touched.
[[nodiscard]] serverkit::Status RecoverMove(std::vector<std::string>& touched);
[[nodiscard]] serverkit::Status RecoverMoveNote(const boost::json::object& note,
                                                std::vector<std::string>& touched);

}  // namespace marrow::service
