#pragma once

#include <string>
#include <string_view>

#include <cmark.h>

namespace marrow::service::markdown {

// Appends the document tree as HTML in CommonMark's reference forms, with the stored
// fragment's choices: HTML void forms (<br>, <hr>, <img ...>), raw HTML replaced by
// "<!-- raw HTML omitted -->", unsafe destinations written empty, and on every
// heading the id its user data points to (a const std::string*) and an anchor link to
// it. Custom nodes write their on-enter and on-exit texts as they are, around their
// children.
void RenderHtml(cmark_node* document, std::string& out);

// Whether a link, image or autolink destination is written empty: it starts, in any
// case, with javascript:, vbscript:, file: or data:, except data:image/ with png;,
// gif;, jpeg;, webp; or svg+xml;.
bool IsUnsafeDestination(std::string_view url);

// Appends s with &, <, > and " written as entities.
void AppendEscapedHtml(std::string& out, std::string_view s);

}  // namespace marrow::service::markdown
