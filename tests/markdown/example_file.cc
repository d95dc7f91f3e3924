/*
 * Reads a whole file into memory and walks it line by line through three states: commentary,
 * Markdown part and HTML part. An opening fence appends an Example stamped with the current
 * section and line number; the lines after it go to that last element until a lone "." and then
 * the closing fence move the state on. Arrows are replaced only once parsing has succeeded.
 */
#include "example_file.h"

#include <fstream>
#include <sstream>
#include <string_view>

namespace marrow::markdown_test {
namespace {

const std::string kFence(32, '`');

// The example files write tabs as U+2192; copy with each arrow turned back into one.
void replaceArrows(std::string& s) {
  static constexpr std::string_view kArrow = "\xE2\x86\x92";
  std::string out;
  out.reserve(s.size());
  size_t from = 0;
  for (size_t at = s.find(kArrow); at != std::string::npos; at = s.find(kArrow, from)) {
    out.append(s, from, at - from).push_back('\t');
    // The arrow is three bytes in UTF-8: in "a→b" it is found at 1, so copying resumes at 4.
    from = at + kArrow.size();
  }
  out.append(s, from, std::string::npos);
  s = std::move(out);
}

}  // namespace

serverkit::Result<std::vector<Example>> LoadExamples(const std::string& path,
                                                     bool arrows_are_tabs) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return serverkit::Fail("cannot open " + path);
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  const std::string name = path.substr(path.find_last_of('/') + 1);

  enum { Outside, InMarkdown, InHtml } state = Outside;
  std::vector<Example> examples;
  std::string section;
  int line_no = 0;
  bool ended = false;
  for (size_t pos = 0; pos < text.size() && !ended;) {
    size_t end = text.find('\n', pos);
    // A last line without a newline still counts; otherwise end lies past the newline, so line
    // keeps it for the stored text while bare drops it for comparisons.
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string_view line(text.data() + pos, end - pos);
    std::string_view bare = line;
    if (bare.ends_with('\n')) bare.remove_suffix(1);
    pos = end;
    ++line_no;
    switch (state) {
      case Outside:
        if (bare == "<!-- END TESTS -->") {
          ended = true;
        } else if (bare == kFence + " example") {
          // The size is read before the push, so the first case gets 0 + 1 = 1.
          examples.push_back({.file = name,
                              .line = line_no,
                              .number = static_cast<int>(examples.size()) + 1,
                              .section = section});
          state = InMarkdown;
        } else if (bare.starts_with('#')) {
          const size_t start = bare.find_first_not_of("# ");
          // "## Tabs" gives "Tabs"; a line of only "#" and spaces clears the section.
          section = start == std::string_view::npos ? "" : std::string(bare.substr(start));
        }
        break;
      case InMarkdown:
        if (bare == ".") {
          state = InHtml;
        } else {
          examples.back().markdown += line;
        }
        break;
      case InHtml:
        if (bare == kFence) {
          state = Outside;
        } else {
          examples.back().html += line;
        }
        break;
    }
  }
  if (state != Outside) {
    // Leaving Outside requires a push, so back() exists here.
    return serverkit::Fail(path + ":" + std::to_string(examples.back().line) +
                           ": case without its closing fence");
  }
  if (arrows_are_tabs) {
    for (auto& e : examples) {
      replaceArrows(e.markdown);
      replaceArrows(e.html);
    }
  }
  return examples;
}

}  // namespace marrow::markdown_test
