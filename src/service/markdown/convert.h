#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "serverkit/error/error.h"
#include "service/markdown/sections.h"

namespace marrow::service::markdown {

// Where tweet cards come from. Tests point the address at a loopback server and
// shorten the deadline; the server always uses the defaults.
struct ConverterOptions {
  std::string oembed_url = "https://publish.twitter.com/oembed";
  std::chrono::milliseconds tweet_deadline{5000};
  // For a preview, which must never wait on the network: a tweet is shown with a card
  // fetched before (cards are kept in memory, a few hundred of them), else as a link.
  bool cached_tweets_only = false;
};

// Converts one Markdown document into the stored HTML fragment: CommonMark in its
// reference HTML forms with raw HTML omitted, dangerous destinations emptied, an id
// and an anchor link on every heading, and embeds made from image links. Each call
// has its own converter and heading-id registry. Fails only if the output cannot be
// written. With sections, also gives the document's sections from the same parse,
// exactly as SplitSections gives them, so that the search index need not parse again.
[[nodiscard]] serverkit::Result<std::string> ConvertMarkdown(
    std::string_view source, const ConverterOptions& options = {},
    std::vector<Section>* sections = nullptr);

}  // namespace marrow::service::markdown
