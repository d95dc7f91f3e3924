#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include <cmark.h>

#include "service/markdown/arena.h"
#include "service/markdown/cmark_ptr.h"

namespace marrow::service::markdown {

// A document tree as CommonMark parses it, every heading carrying its identifier as
// user data (a const std::string* into heading_ids). The tree transformations and
// the renderer work on it; it owns both the tree and the identifiers.
// The tree's memory comes from arena, which therefore outlives it; bind it with an
// ArenaScope while working on the tree so that new blocks come from it too.
struct ParsedMarkdown {
  std::unique_ptr<NodeArena> arena;
  NodePtr document;
  std::deque<std::string> heading_ids;
};

// Parses with the fixed settings (CommonMark only, invalid UTF-8 kept as it is) and
// gives the headings their identifiers in source order from one fresh registry.
ParsedMarkdown ParseMarkdown(std::string_view source);

}  // namespace marrow::service::markdown
