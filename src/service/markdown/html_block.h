#pragma once

#include <string_view>

namespace marrow::service::markdown {

// Whether an HTML block, given by its literal text as the parser keeps it, is one of
// the kinds that end at a closing marker (script, pre, style or textarea element,
// comment, processing instruction, declaration, CDATA section) and found that marker
// on a line after its first. Such a block is omitted with two comments, one for the
// block and one for its closing line; every other block with one.
bool HtmlBlockClosesOnLaterLine(std::string_view literal);

}  // namespace marrow::service::markdown
