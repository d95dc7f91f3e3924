// What a search request may ask: the one check of its query and counts, before the
// query runs (query.cc).
#include <utf8proc.h>

#include <charconv>
#include <optional>
#include <string>

#include "model/base/codes.h"
#include "service/search/query.h"
#include "service/search/search.h"

namespace marrow::service {

namespace {

using serverkit::Fail;

// Whether text is well-formed UTF-8 throughout: no overlong forms, surrogates or code
// points past U+10FFFF.
bool wellFormed(std::string_view text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  for (size_t at = 0; at < text.size();) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n =
        utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &cp);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// A count as the query string writes it: empty is fallback, anything but decimal
// digits that fit is nothing.
std::optional<size_t> count(std::string_view text, size_t fallback) {
  if (text.empty()) return fallback;
  size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

serverkit::Result<SearchResult> Search(std::string_view query, size_t limit, size_t offset) {
  if (query.size() > kMaxQueryBytes) {
    return Fail("query is longer than " + std::to_string(kMaxQueryBytes) + " bytes",
                &model::base::BindDataFailed);
  }
  if (!wellFormed(query)) return Fail("query is not valid UTF-8", &model::base::BindDataFailed);
  if (limit > kMaxSearchLimit) {
    return Fail("limit is larger than " + std::to_string(kMaxSearchLimit),
                &model::base::BindDataFailed);
  }
  return search_internal::RunQuery(query, limit, offset);
}

serverkit::Result<SearchResult> Search(const SearchRequest& request) {
  const auto limit = count(request.limit, 0);
  const auto offset = count(request.offset, 0);
  if (!limit || !offset) {
    return Fail("limit and offset must be whole numbers", &model::base::BindDataFailed);
  }
  return Search(request.query, *limit, *offset);
}

}  // namespace marrow::service
