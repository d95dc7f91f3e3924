#pragma once

#include <cstddef>
#include <string_view>

#include "serverkit/error/error.h"
#include "service/search/search.h"

// The room's own: a query that passed the request's check (request.cc), run.
namespace marrow::service::search_internal {

// Hits of query (text, never syntax that can fail; limit 0 takes the default) from
// offset on. An index found corrupt or gone is made again, and answers no hits
// meanwhile.
[[nodiscard]] serverkit::Result<SearchResult> RunQuery(std::string_view query, size_t limit,
                                                       size_t offset);

}  // namespace marrow::service::search_internal
