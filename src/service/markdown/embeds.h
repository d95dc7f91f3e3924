#pragma once

#include <cmark.h>

#include "service/markdown/convert.h"

namespace marrow::service::markdown {

// Turns image links into embeds, over the whole tree, every image in document order.
//
// An image that becomes an embed (a player, tweet card, chart, Quail widget or
// captioned image) is replaced in its parent by a CMARK_NODE_CUSTOM_INLINE node: the
// image's children (its alt text) move into it and its on_exit literal is the embed's
// markup, so the alt text renders as ordinary inline content right before the embed.
// An image that stays a plain image, or whose address cannot be parsed, is followed
// by a CMARK_NODE_CUSTOM_INLINE node whose on_enter literal is an explanatory HTML
// comment. Every value taken from the document is escaped for where it lands.
//
// Tweet cards are fetched from the oEmbed service during the pass, one after another;
// a failed fetch leaves an error card. Nothing here fails the conversion.
void ApplyEmbeds(cmark_node* document, const ConverterOptions& options);

}  // namespace marrow::service::markdown
