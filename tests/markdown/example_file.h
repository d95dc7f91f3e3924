#pragma once

// Conversion cases kept as data, in the format of CommonMark's own examples:
//
//   ```````````````````````````````` example
//   the Markdown, any number of lines
//   .
//   the expected HTML, any number of lines
//   ````````````````````````````````
//
// The fences are exactly 32 backticks, the opening one followed by " example".
// Everything outside the fences is commentary; a line starting with "#" there names
// the section the following cases belong to. Both parts are taken byte for byte, line
// ends included. Loading stops at a line "<!-- END TESTS -->".

#include <ostream>
#include <string>
#include <vector>

#include "serverkit/error/error.h"

namespace marrow::markdown_test {

struct Example {
  std::string file;     // base name of the file it came from
  int line = 0;         // line of its opening fence
  int number = 0;       // position among the file's cases, from 1
  std::string section;  // the last "#" heading before it
  std::string markdown;
  std::string html;
};

// Names a case by where it stands, for test output.
inline void PrintTo(const Example& e, std::ostream* os) { *os << e.file << ":" << e.line; }

// With arrows_are_tabs, "→" stands for a tab in both parts, as in CommonMark's cases.
serverkit::Result<std::vector<Example>> LoadExamples(const std::string& path,
                                                     bool arrows_are_tabs = false);

}  // namespace marrow::markdown_test
