#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace serverkit::json {

// Length of the well-formed UTF-8 sequence at the start of s, or 0 when s does not
// begin with one (overlong forms, surrogates and code points past U+10FFFF are not
// well formed).
size_t ValidUtf8Prefix(std::string_view s);

// The offset of the first byte of s that is not part of well-formed UTF-8, or
// std::string_view::npos when s is well-formed throughout.
size_t InvalidUtf8At(std::string_view s);

// Appends s as a JSON string literal, quotes included, with the system's escaping:
// the standard escapes, \u00xx for other control characters, "<" ">" "&" as
// \u003c \u003e \u0026, U+2028/U+2029 escaped, and every byte that is not part of
// well-formed UTF-8 replaced by \ufffd. Everything else is copied as it is. Without
// html_escape, "<" ">" "&" stay as they are (the process log, which no browser reads).
void AppendString(std::string& out, std::string_view s, bool html_escape = true);

// A compact JSON writer appending to a caller's string. Members and elements are
// separated automatically; the caller writes them in the order it wants them.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view value);
  Writer& Int(int64_t value);
  Writer& Uint(uint64_t value);
  Writer& Bool(bool value);
  Writer& Null();
  // An already encoded JSON value, copied as it is.
  Writer& Raw(std::string_view json);

 private:
  void beforeValue();

  std::string& out_;
  // One entry per open container: true until its first element is written.
  std::vector<bool> first_;
  bool after_key_ = false;
};

}  // namespace serverkit::json
