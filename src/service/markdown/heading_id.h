#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace marrow::service::markdown {

// The identifier a heading's source text asks for before duplicates are resolved:
// the maximal runs of Unicode letters and numbers joined with "-" and lower-cased by
// the simple case mapping, or "heading" when there is none. Everything else, bytes
// that are not valid UTF-8 included, only separates words.
std::string HeadingIdBase(std::string_view source_text);

// The identifiers already given in one conversion. A heading gets its base when that
// is free, otherwise the first free of base-1, base-2, ...
class HeadingIdRegistry {
 public:
  std::string Assign(std::string base);

 private:
  std::unordered_set<std::string> used_;
  // Per base, the first suffix not yet known to be taken. Identifiers are never
  // released, so every suffix below it stays taken and need not be tried again; this
  // keeps a document of many equal headings linear.
  std::unordered_map<std::string, uint64_t> next_suffix_;
};

}  // namespace marrow::service::markdown
