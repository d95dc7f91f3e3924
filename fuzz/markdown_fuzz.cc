// Arbitrary bytes through the Markdown converter: parsing, heading ids and anchors,
// raw-HTML omission, destination filtering and embeds. Tweet cards are requested from
// the discard port, where nothing answers, so a tweet link costs a refused connection.
// Beyond not crashing, every heading id in one document must be distinct.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "service/markdown/convert.h"

namespace md = marrow::service::markdown;

namespace {

// Text is escaped and raw HTML omitted, so an opening heading tag in the output can
// only come from a heading.
void checkHeadingIdsUnique(std::string_view html) {
  std::set<std::string_view> seen;
  size_t at = 0;
  while ((at = html.find("<h", at)) != std::string_view::npos) {
    at += 2;
    if (at >= html.size() || html[at] < '1' || html[at] > '6') continue;
    constexpr std::string_view kId = " id=\"";
    if (html.substr(at + 1, kId.size()) != kId) continue;
    const size_t start = at + 1 + kId.size();
    const size_t end = html.find('"', start);
    if (end == std::string_view::npos) break;
    const std::string_view id = html.substr(start, end - start);
    if (!seen.insert(id).second) {
      std::fprintf(stderr, "heading id \"%.*s\" given twice\n", static_cast<int>(id.size()),
                   id.data());
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const md::ConverterOptions options{.oembed_url = "http://127.0.0.1:9/oembed",
                                            .tweet_deadline = std::chrono::milliseconds(20)};
  const auto html =
      md::ConvertMarkdown(std::string_view(reinterpret_cast<const char*>(data), size), options);
  if (html) checkHeadingIdsUnique(*html);
  return 0;
}
