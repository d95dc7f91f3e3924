#include "serverkit/http/multipart_form.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "serverkit/http/request.h"

namespace serverkit::http {

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kNoBoundary = "no multipart boundary param in Content-Type";

bool isLwsp(char c) { return c == ' ' || c == '\t'; }

std::string_view skipLwsp(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isLwsp(s[i])) ++i;
  return s.substr(i);
}

std::string_view trim(std::string_view s) {
  s = skipLwsp(s);
  while (!s.empty() && isLwsp(s.back())) s.remove_suffix(1);
  return s;
}

bool isTSpecial(char c) {
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || isTSpecial(c)) return false;
  }
  return true;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The ";"-separated name=value parameters that follow a header's main value; names
// are lower-cased, quoted values unquoted. Malformed text gives nullopt.
std::optional<Params> parseParams(std::string_view s) {
  Params out;
  size_t i = 0;
  while (true) {
    while (i < s.size() && (isLwsp(s[i]) || s[i] == ';')) ++i;
    if (i == s.size()) return out;
    const size_t eq = s.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view name = trim(s.substr(i, eq - i));
    if (!isToken(name)) return std::nullopt;
    i = eq + 1;
    while (i < s.size() && isLwsp(s[i])) ++i;
    std::string value;
    if (i < s.size() && s[i] == '"') {
      bool closed = false;
      for (++i; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        // Only a special character is taken as escaped: browsers on Windows send file
        // paths such as "C:\docs\a.md" with their backslashes unescaped.
        if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) ++i;
        value.push_back(s[i]);
      }
      if (!closed) return std::nullopt;
      while (i < s.size() && isLwsp(s[i])) ++i;
      if (i < s.size() && s[i] != ';') return std::nullopt;
    } else {
      const size_t end = std::min(s.find(';', i), s.size());
      value = trim(s.substr(i, end - i));
      if (value.empty()) return std::nullopt;
      i = end;
    }
    out.emplace_back(asciiLower(name), std::move(value));
  }
}

const std::string* findParam(const Params& params, std::string_view name) {
  for (const auto& [k, v] : params) {
    if (k == name) return &v;
  }
  return nullptr;
}

Result<std::string> boundaryOf(std::string_view content_type) {
  const size_t semi = content_type.find(';');
  if (semi == std::string_view::npos) return Fail(std::string(kNoBoundary));
  const auto params = parseParams(content_type.substr(semi + 1));
  const std::string* boundary = params ? findParam(*params, "boundary") : nullptr;
  if (boundary == nullptr || boundary->empty()) return Fail(std::string(kNoBoundary));
  return *boundary;
}

// The field name of a text part, or nullopt when the disposition makes the part
// something else: not form data, unnamed, or a file.
std::optional<std::string> textFieldName(std::string_view disposition) {
  const size_t semi = disposition.find(';');
  if (!EqualsIgnoreCase(trim(disposition.substr(0, semi)), "form-data")) return std::nullopt;
  if (semi == std::string_view::npos) return std::nullopt;
  const auto params = parseParams(disposition.substr(semi + 1));
  if (!params) return std::nullopt;
  const std::string* name = findParam(*params, "name");
  if (name == nullptr || name->empty()) return std::nullopt;
  // An empty file input arrives as filename="" with no content; it counts as an
  // empty text value, not as a file.
  for (std::string_view key : {"filename", "filename*"}) {
    const std::string* file = findParam(*params, key);
    if (file != nullptr && !file->empty()) return std::nullopt;
  }
  return *name;
}

// Reads the part headers that start at pos, up to and including the blank line, and
// returns the Content-Disposition value (empty when there is none). Lines may end in
// CRLF or a bare LF; folded continuation lines are joined.
Result<std::string> readDisposition(std::string_view body, size_t& pos) {
  const size_t start = pos;
  std::vector<std::pair<std::string_view, std::string>> headers;
  while (true) {
    const size_t eol = body.find('\n', pos);
    if (eol == std::string_view::npos) return Fail("multipart: body ends inside part headers");
    if (eol + 1 - start > kMaxPartHeaderBytes) {
      return Fail("multipart: part headers exceed " + std::to_string(kMaxPartHeaderBytes) +
                  " bytes");
    }
    std::string_view line = body.substr(pos, eol - pos);
    pos = eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (isLwsp(line.front())) {
      if (headers.empty()) return Fail("multipart: malformed part header line");
      headers.back().second.append(" ").append(trim(line));
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
      // Header names are tokens; ":" is itself special, so the name ends at the colon.
      return Fail("multipart: malformed part header line");
    }
    headers.emplace_back(line.substr(0, colon), std::string(trim(line.substr(colon + 1))));
  }
  for (const auto& [name, value] : headers) {
    if (EqualsIgnoreCase(name, "Content-Disposition")) return value;
  }
  return std::string();
}

}  // namespace

Result<FormValues> ParseMultipartFields(std::string_view body, std::string_view content_type) {
  auto boundary = boundaryOf(content_type);
  if (!boundary) return Fail(std::move(boundary.error()));
  const std::string dash = "--" + *boundary;

  // Skip the preamble up to the first delimiter line, whose line ending sets the one
  // used for the rest of the body: CRLF as the format requires, or a bare LF from
  // hand-made clients.
  std::string_view nl;
  size_t pos = 0;
  while (nl.empty()) {
    if (pos >= body.size()) return Fail("multipart: no boundary found in body");
    const size_t eol = body.find('\n', pos);
    const std::string_view line =
        body.substr(pos, eol == std::string_view::npos ? eol : eol - pos + 1);
    if (line.starts_with(dash)) {
      std::string_view rest = line.substr(dash.size());
      if (rest.starts_with("--")) return FormValues{};  // a form with no parts at all
      rest = skipLwsp(rest);
      if (rest == "\r\n" || rest == "\n") nl = rest;
    }
    pos = eol == std::string_view::npos ? body.size() : eol + 1;
  }

  const std::string delimiter = std::string(nl) + dash;
  FormValues fields;
  for (size_t parts = 1;; ++parts) {
    if (parts > kMaxMultipartParts) {
      return Fail("multipart: more than " + std::to_string(kMaxMultipartParts) + " parts");
    }
    auto disposition = readDisposition(body, pos);
    if (!disposition) return Fail(std::move(disposition.error()));

    // The content runs to the next delimiter. A delimiter followed by anything but
    // "--", blanks or a line break is content that merely starts like one.
    size_t search = pos;
    size_t end = 0;
    size_t next = std::string_view::npos;  // npos: this was the last part
    while (true) {
      const size_t d = body.find(delimiter, search);
      if (d == std::string_view::npos) {
        return Fail("multipart: body ends before the closing boundary");
      }
      const std::string_view rest = body.substr(d + delimiter.size());
      if (rest.starts_with("--")) {
        end = d;
        break;
      }
      if (!rest.empty() && (isLwsp(rest[0]) || rest[0] == '\r' || rest[0] == '\n')) {
        const std::string_view after = skipLwsp(rest);
        if (!after.starts_with(nl)) return Fail("multipart: malformed boundary line");
        end = d;
        next = body.size() - after.size() + nl.size();
        break;
      }
      if (rest.empty()) return Fail("multipart: body ends before the closing boundary");
      search = d + 1;
    }

    if (auto name = textFieldName(*disposition)) {
      fields.emplace_back(std::move(*name), std::string(body.substr(pos, end - pos)));
    }
    if (next == std::string_view::npos) return fields;  // the epilogue is not read
    pos = next;
  }
}

}  // namespace serverkit::http
