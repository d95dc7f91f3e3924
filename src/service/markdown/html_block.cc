#include "service/markdown/html_block.h"

#include <array>
#include <span>

#include "serverkit/utils/strings.h"

namespace marrow::service::markdown {
namespace {

using serverkit::utils::StartsWithFoldAscii;

bool containsNoCase(std::string_view s, std::string_view needle) {
  for (size_t i = 0; i + needle.size() <= s.size(); ++i) {
    if (StartsWithFoldAscii(s.substr(i), needle)) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 4> kRawTextEnds = {"</script>", "</pre>", "</style>",
                                                          "</textarea>"};
constexpr std::array<std::string_view, 1> kCommentEnd = {"-->"};
constexpr std::array<std::string_view, 1> kProcessingEnd = {"?>"};
constexpr std::array<std::string_view, 1> kDeclarationEnd = {">"};
constexpr std::array<std::string_view, 1> kCdataEnd = {"]]>"};

// The markers that close a block opening with this line, by CommonMark's start
// conditions 1 to 5; empty for the kinds that run to a blank line instead.
std::span<const std::string_view> closingMarkers(std::string_view line) {
  // The parser keeps up to three columns of indentation in the literal.
  const size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  line.remove_prefix(start);
  if (line.starts_with("<!--")) return kCommentEnd;
  if (line.starts_with("<?")) return kProcessingEnd;
  if (line.starts_with("<![CDATA[")) return kCdataEnd;
  if (line.size() > 2 && line.starts_with("<!") && serverkit::utils::IsAsciiAlpha(line[2])) {
    return kDeclarationEnd;
  }
  for (std::string_view name : {"script", "pre", "style", "textarea"}) {
    if (line.size() < 1 + name.size() || line[0] != '<' ||
        !StartsWithFoldAscii(line.substr(1), name)) {
      continue;
    }
    if (line.size() == 1 + name.size()) return kRawTextEnds;
    const char next = line[1 + name.size()];
    if (next == ' ' || next == '\t' || next == '\v' || next == '\f' || next == '>') {
      return kRawTextEnds;
    }
  }
  return {};
}

bool containsAny(std::string_view line, std::span<const std::string_view> markers) {
  for (std::string_view m : markers) {
    if (containsNoCase(line, m)) return true;
  }
  return false;
}

}  // namespace

bool HtmlBlockClosesOnLaterLine(std::string_view literal) {
  if (literal.ends_with("\r\n")) {
    literal.remove_suffix(2);
  } else if (literal.ends_with('\n') || literal.ends_with('\r')) {
    literal.remove_suffix(1);
  }
  const size_t last_break = literal.find_last_of("\r\n");
  if (last_break == std::string_view::npos) return false;
  const std::string_view first_line = literal.substr(0, literal.find_first_of("\r\n"));
  const auto markers = closingMarkers(first_line);
  // A block of these kinds ends at the first line holding a marker, so a marker on its
  // last line means it closed there; without one it ran to the end of its container.
  return !markers.empty() && containsAny(literal.substr(last_break + 1), markers);
}

}  // namespace marrow::service::markdown
