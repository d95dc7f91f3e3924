#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "serverkit/error/error.h"
#include "service/markdown/convert.h"

namespace marrow::service::markdown {

// Fetches the card markup of one tweet from the oEmbed service at
// options.oembed_url: one GET with the query url=<tweet_url>&theme=<theme>, the
// tweet address passed on exactly as given (not percent-encoded, so its own query
// runs on into the request's), under a single deadline for the whole exchange and
// with TLS verification on. The status code is not looked at: any body that is a
// JSON object with a non-empty string "html" is a card. Safe to call from several
// threads at once.
// Every card fetched is kept in memory (least recently used ones dropped past 1 MiB).
[[nodiscard]] serverkit::Result<std::string> FetchTweetCard(std::string_view tweet_url,
                                                            std::string_view theme,
                                                            const ConverterOptions& options);

// A card fetched before for the same tweet and theme, or null.
std::shared_ptr<const std::string> CachedTweetCard(std::string_view tweet_url,
                                                   std::string_view theme);

}  // namespace marrow::service::markdown
