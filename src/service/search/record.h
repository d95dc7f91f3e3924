#pragma once

#include <string>
#include <string_view>

// The record the index keeps with each section, from which a hit is shown and a pass
// learns which document a section belongs to: five fields, each ended by a NUL. Names
// and converted text never hold a NUL (the parser reads one as U+FFFD).
namespace marrow::service::search_internal {

struct SearchRecord {
  std::string_view folder;     // the document's folder, relative to the content root
  std::string_view file_name;  // its source's name
  std::string_view heading;    // the section's heading; empty before the first one
  std::string_view anchor;     // the heading's id
  std::string_view text;       // the section's words as written, for its snippets
};

std::string EncodeRecord(const SearchRecord& record);

// The fields of data, as views into it. A record cut short gives the fields it holds
// and leaves the rest empty.
SearchRecord DecodeRecord(std::string_view data);

}  // namespace marrow::service::search_internal
