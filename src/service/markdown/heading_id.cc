/*
 * Turns heading text into lowercase, hyphen-joined ids and keeps them unique. HeadingIdBase works
 * from the text alone; Assign then adds a number if the registry has already given that id out.
 * The registry remembers earlier calls, so the order of headings decides which one keeps the plain
 * id.
 */
#include "service/markdown/heading_id.h"

#include <utf8proc.h>

#include "serverkit/utils/strings.h"

namespace marrow::service::markdown {
namespace {

// Relies on the order of utf8proc's categories. Combining marks lie between the two ranges, so
// they end a word.
bool isWordCategory(utf8proc_category_t c) {
  return (c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO) ||
         (c >= UTF8PROC_CATEGORY_ND && c <= UTF8PROC_CATEGORY_NO);
}

}  // namespace

std::string HeadingIdBase(std::string_view source_text) {
  std::string id;
  bool in_word = false;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(source_text.data());
  const auto* end = p + source_text.size();
  while (p < end) {
    utf8proc_int32_t cp;
    if (*p < 0x80) {
      // ASCII needs no table lookup and is most of what headings hold.
      const auto c = static_cast<char>(*p++);
      if (serverkit::utils::IsAsciiAlnum(c)) {
        if (!in_word && !id.empty()) id += '-';
        id += serverkit::utils::AsciiLower(c);
        in_word = true;
      } else {
        in_word = false;
      }
      continue;
    }
    const utf8proc_ssize_t n = utf8proc_iterate(p, end - p, &cp);
    if (n <= 0) {
      // Skips a malformed sequence one byte at a time, so the loop still advances.
      ++p;
      in_word = false;
      continue;
    }
    p += n;
    if (!isWordCategory(utf8proc_category(cp))) {
      in_word = false;
      continue;
    }
    if (!in_word && !id.empty()) id += '-';
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t len = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    id.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
    in_word = true;
  }
  if (id.empty()) id = "heading";
  return id;
}

std::string HeadingIdRegistry::Assign(std::string base) {
  if (used_.insert(base).second) return base;
  uint64_t& next = next_suffix_.try_emplace(base, 1).first->second;
  std::string candidate;
  // A numbered id may already be taken as a base: `a`, `a-1`, `a` gives the third `a-2`.
  for (;; ++next) {
    candidate = base;
    candidate += '-';
    candidate += std::to_string(next);
    if (used_.insert(candidate).second) break;
  }
  // The break skipped the loop's own increment.
  ++next;
  return candidate;
}

}  // namespace marrow::service::markdown
