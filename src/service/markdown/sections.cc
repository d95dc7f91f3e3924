/*
 * Cuts a document at its headings in one walk over the parsed tree. A single pointer, target, says
 * where words go: to the heading field between a heading's enter and exit events, otherwise to the
 * text of the newest section.
 */
#include "service/markdown/sections.h"

#include <cmark.h>

#include "service/markdown/cmark_ptr.h"
#include "service/markdown/parse.h"

namespace marrow::service::markdown {

namespace {

void appendLiteral(std::string& out, cmark_node* node) {
  if (const char* lit = cmark_node_get_literal(node)) out.append(lit);
}

// A block's words end with a line end, so words of two blocks never run together.
void endBlock(std::string& out) {
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
}

}  // namespace

std::vector<Section> SplitSections(std::string_view source) {
  ParsedMarkdown parsed = ParseMarkdown(source);
  // Declared after parsed, so it is destroyed first, while the arena it was given still exists.
  const ArenaScope scope(parsed.arena.get());
  return SectionsOf(parsed.document.get());
}

std::vector<Section> SectionsOf(cmark_node* document) {
  std::vector<Section> sections(1);
  std::string* target = &sections.back().text;
  cmark_node* heading = nullptr;

  const IterPtr iter(cmark_iter_new(document));
  cmark_iter* it = iter.get();
  for (cmark_event_type ev; (ev = cmark_iter_next(it)) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(it);
    const cmark_node_type type = cmark_node_get_type(node);
    if (type == CMARK_NODE_HEADING) {
      if (ev == CMARK_EVENT_ENTER) {
        Section s;
        s.level = cmark_node_get_heading_level(node);
        if (const auto* id = static_cast<const std::string*>(cmark_node_get_user_data(node))) {
          s.id = *id;
        }
        // Growing the vector may move the sections, so target is aimed afresh right after it;
        // until the next heading nothing is added and it stays valid.
        sections.push_back(std::move(s));
        target = &sections.back().heading;
        heading = node;
      } else {
        target = &sections.back().text;
        heading = nullptr;
      }
      continue;
    }
    if (ev == CMARK_EVENT_EXIT) {
      switch (type) {
        case CMARK_NODE_PARAGRAPH:
        case CMARK_NODE_ITEM:
        case CMARK_NODE_BLOCK_QUOTE:
          // For the items "a" and "b" the paragraph's exit adds the line end and the item's exit
          // finds it there, so the text has no blank line between them.
          endBlock(*target);
          break;
        default:
          break;
      }
      continue;
    }
    switch (type) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
        appendLiteral(*target, node);
        break;
      case CMARK_NODE_CODE_BLOCK:
        appendLiteral(*target, node);
        endBlock(*target);
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        target->push_back(heading != nullptr ? ' ' : '\n');
        break;
      default:
        break;
    }
  }
  // This test relies on endBlock adding nothing to an empty string. A section with a heading stays
  // even without text, and an empty source gives no sections.
  if (sections.front().text.empty()) sections.erase(sections.begin());
  return sections;
}

}  // namespace marrow::service::markdown
