/*
 * Appends compact JSON to a caller's string, with a strict UTF-8 check underneath. ValidUtf8Prefix
 * judges one sequence, and both the scanner and the string escaper step through text with it, so
 * they agree on what is well formed. Writer calls that add a key or a value first pass through
 * beforeValue, which decides on the comma from one flag per open container. Nesting is not
 * checked: the caller pairs each Begin with its End and writes a Key before each member's value.
 */
#include "serverkit/json/writer.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "serverkit/utils/strings.h"

namespace serverkit::json {

size_t InvalidUtf8At(std::string_view s) {
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  for (size_t at = 0; at < s.size();) {
    // Runs of ASCII, most of any text, are passed eight bytes at a time.
    for (uint64_t word = 0; at + sizeof word <= s.size(); at += sizeof word) {
      // memcpy because s.data() + at may be unaligned; the mask test gives the same answer in
      // either byte order.
      std::memcpy(&word, s.data() + at, sizeof word);
      if ((word & kHighBits) != 0) break;
    }
    while (at < s.size() && static_cast<unsigned char>(s[at]) < 0x80) ++at;
    // Without this stop, text ending in ASCII would pass an empty view below, get 0 and be
    // reported as invalid at s.size().
    if (at == s.size()) break;
    const size_t n = ValidUtf8Prefix(s.substr(at));
    if (n == 0) return at;
    at += n;
  }
  return std::string_view::npos;
}

size_t ValidUtf8Prefix(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out as lead bytes: they could only encode code points below 0x80, which fit
  // in one byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // E0 followed by less than A0 would encode a code point below U+0800, which fits in two bytes.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    // F0 90 starts at U+10000 and F4 8F ends at U+10FFFF, so these bounds shut out overlong and
    // too large values.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must precede the reads of s[1] and beyond; a sequence cut short counts as invalid.
  if (s.size() < len) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return 0;
  for (size_t i = 2; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return len;
}

void AppendString(std::string& out, std::string_view s, bool html_escape) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Copy the longest run that needs no escaping in one go.
    size_t j = i;
    while (j < s.size()) {
      const auto c = static_cast<unsigned char>(s[j]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      if (html_escape && (c == '<' || c == '>' || c == '&')) break;
      ++j;
    }
    out.append(s.substr(i, j - i));
    i = j;
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = ValidUtf8Prefix(s.substr(i));
      if (n == 0) {
        out.append("\\ufffd");
        // Advances a single byte, so ED A0 80 gives three replacements: neither A0 nor 80 can
        // begin a sequence.
        ++i;
      } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                  static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        utils::AppendHexByte(out, c);
    }
    ++i;
  }
  out.push_back('"');
}

// A value after a key takes no comma, since Key already settled it: in {"a":1,"b":2}, Key("b")
// writes the comma and the 2 only clears after_key_. Outside any container nothing is separated.
void Writer::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  beforeValue();
  out_.push_back('{');
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  // The parent's flag was already cleared when this container began, so popping is enough for the
  // next sibling to get its comma.
  first_.pop_back();
  return *this;
}

Writer& Writer::BeginArray() {
  beforeValue();
  out_.push_back('[');
  first_.push_back(true);
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  first_.pop_back();
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  beforeValue();
  AppendString(out_, key);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view value) {
  beforeValue();
  AppendString(out_, value);
  return *this;
}

Writer& Writer::Int(int64_t value) {
  beforeValue();
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Uint(uint64_t value) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::Bool(bool value) {
  beforeValue();
  out_.append(value ? "true" : "false");
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_.append("null");
  return *this;
}

// The text is not checked, and an empty one would leave a key or comma with no value after it.
Writer& Writer::Raw(std::string_view json) {
  beforeValue();
  out_.append(json);
  return *this;
}

}  // namespace serverkit::json
