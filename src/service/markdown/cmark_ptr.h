#pragma once

#include <memory>

#include <cmark.h>

// Owning pointers for CommonMark's objects, each released with its own free function.
// Freeing a node frees everything below it too.
namespace marrow::service::markdown {

struct CmarkNodeFree {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};
struct CmarkIterFree {
  void operator()(cmark_iter* iter) const { cmark_iter_free(iter); }
};
struct CmarkParserFree {
  void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};

using NodePtr = std::unique_ptr<cmark_node, CmarkNodeFree>;
using IterPtr = std::unique_ptr<cmark_iter, CmarkIterFree>;
using ParserPtr = std::unique_ptr<cmark_parser, CmarkParserFree>;

}  // namespace marrow::service::markdown
