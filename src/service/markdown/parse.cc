#include "service/markdown/parse.h"

#include <algorithm>
#include <deque>
#include <memory>

#include <cmark.h>

#include "service/markdown/heading_id.h"

namespace marrow::service::markdown {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The source by line number, counted as the parser counts: "\n", "\r\n" and a lone
// "\r" each end a line, and a final line end starts no further line. Headings ask in
// source order, so the cursor only ever moves forward in practice.
class SourceLines {
 public:
  explicit SourceLines(std::string_view source) : source_(source) {}

  // Line n (1-based) without its line end; empty when there is no such line.
  std::string_view Line(int n) {
    if (!seek(n)) return {};
    return source_.substr(start_, lineEnd(start_) - start_);
  }

  // Whether line n exists and no line follows it.
  bool IsLast(int n) { return seek(n) && nextLineStart(start_) >= source_.size(); }

 private:
  // A plain byte loop: find_first_of with a two-byte set costs a memchr per byte.
  size_t lineEnd(size_t from) const {
    const char* p = source_.data() + from;
    const char* end = source_.data() + source_.size();
    while (p < end && *p != '\n' && *p != '\r') ++p;
    return static_cast<size_t>(p - source_.data());
  }

  size_t nextLineStart(size_t from) const {
    size_t end = lineEnd(from);
    if (end == source_.size()) return end;
    if (source_[end] == '\r' && end + 1 < source_.size() && source_[end + 1] == '\n') ++end;
    return end + 1;
  }

  bool seek(int n) {
    if (n < line_) {
      line_ = 1;
      start_ = 0;
    }
    while (line_ < n) {
      const size_t next = nextLineStart(start_);
      if (next >= source_.size()) return false;
      start_ = next;
      ++line_;
    }
    return n >= 1 && start_ < source_.size();
  }

  std::string_view source_;
  int line_ = 1;
  size_t start_ = 0;
};

// Whether nothing follows the node in document order.
bool isLastBlock(cmark_node* node) {
  for (; node != nullptr; node = cmark_node_parent(node)) {
    if (cmark_node_next(node) != nullptr) return false;
  }
  return true;
}

// A setext underline as it stands in the source, container prefixes included.
bool looksLikeUnderline(std::string_view line) {
  const size_t start = line.find_first_not_of("> \t");
  if (start == std::string_view::npos) return false;
  const char mark = line[start];
  if (mark != '=' && mark != '-') return false;
  size_t i = line.find_first_not_of(mark, start);
  if (i == std::string_view::npos) return true;
  return line.find_first_not_of(" \t", i) == std::string_view::npos;
}

// The source text a heading's identifier is made from: its last line, from where the
// heading starts when that is its first line. The rest of an ATX line (the # runs and
// blanks) and the container prefix of a later line (">" and blanks) hold no letters
// or numbers, so they need not be cut away.
std::string_view headingLastLine(cmark_node* heading, SourceLines& lines) {
  const int start = cmark_node_get_start_line(heading);
  const int end = cmark_node_get_end_line(heading);
  std::string_view text;
  int last = start;
  if (end > start) {
    // A setext heading's reported end is its underline when the document ends there,
    // and the line after the underline otherwise, since the parser closes the heading
    // only when that line arrives. The two readings meet when the end is the document's
    // last line; but a line after the underline either opened a block, which then
    // follows the heading, or is blank but for container markers and cannot look like
    // an underline. Lines are fetched in order to keep the cursor moving forward.
    const std::string_view two_before = end - 2 >= start ? lines.Line(end - 2) : std::string_view();
    const std::string_view one_before = lines.Line(end - 1);
    const bool ends_on_underline =
        lines.IsLast(end) && isLastBlock(heading) && looksLikeUnderline(lines.Line(end));
    last = ends_on_underline ? end - 1 : std::max(start, end - 2);
    text = last == end - 1 ? one_before : two_before;
  } else {
    text = lines.Line(start);
  }
  if (last == start) {
    const auto column = static_cast<size_t>(std::max(cmark_node_get_start_column(heading) - 1, 0));
    text.remove_prefix(std::min(column, text.size()));
  }
  return text;
}

// The next block after node in document order, descending into containers.
cmark_node* nextBlock(cmark_node* node, cmark_node* root) {
  switch (cmark_node_get_type(node)) {
    case CMARK_NODE_BLOCK_QUOTE:
    case CMARK_NODE_LIST:
    case CMARK_NODE_ITEM:
      if (cmark_node* child = cmark_node_first_child(node)) return child;
      break;
    default:
      break;
  }
  for (; node != root; node = cmark_node_parent(node)) {
    if (cmark_node* next = cmark_node_next(node)) return next;
  }
  return nullptr;
}

// Gives every heading, in source order, its identifier as user data pointing into ids.
void assignHeadingIds(cmark_node* document, std::string_view source, std::deque<std::string>& ids) {
  HeadingIdRegistry registry;
  SourceLines lines(source);
  for (cmark_node* node = cmark_node_first_child(document); node != nullptr;
       node = nextBlock(node, document)) {
    if (cmark_node_get_type(node) != CMARK_NODE_HEADING) continue;
    ids.push_back(registry.Assign(HeadingIdBase(headingLastLine(node, lines))));
    cmark_node_set_user_data(node, &ids.back());
  }
}

}  // namespace

ParsedMarkdown ParseMarkdown(std::string_view source) {
  // The parser drops a leading byte order mark and counts the first line's columns
  // after it; dropping it here too keeps those columns right for the source we read
  // heading lines from.
  if (source.starts_with(kByteOrderMark)) source.remove_prefix(kByteOrderMark.size());

  ParsedMarkdown parsed;
  // The parser allocates about 14 bytes per source byte; past twice that, blocks come
  // from the heap again, so a document that makes the parser churn memory cannot grow
  // the arena without bound.
  parsed.arena = std::make_unique<NodeArena>(source.size() * 32 + (size_t{16} << 20));
  ArenaScope scope(parsed.arena.get());
  {
    ParserPtr parser(cmark_parser_new_with_mem(CMARK_OPT_DEFAULT, NodeArena::Mem()));
    cmark_parser_feed(parser.get(), source.data(), source.size());
    parsed.document.reset(cmark_parser_finish(parser.get()));
  }
  assignHeadingIds(parsed.document.get(), source, parsed.heading_ids);
  return parsed;
}

}  // namespace marrow::service::markdown
