#include "serverkit/http/binding.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>

#include "serverkit/http/protocol/multipart_fields.h"
#include "serverkit/http/protocol/urlencoded.h"
#include "serverkit/json/member.h"
#include "serverkit/json/writer.h"
#include "serverkit/utils/strings.h"

namespace serverkit::http {

namespace {

namespace bj = boost::json;

// Deep enough for any body a client means; the parser keeps its own stack, and the
// monotonic arena below makes freeing the tree flat, so depth costs no C stack.
constexpr size_t kMaxJsonDepth = 10000;

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view kindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::null:
      return "null";
    case bj::kind::bool_:
      return "bool";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      return "number";
    case bj::kind::string:
      return "string";
    case bj::kind::array:
      return "array";
    case bj::kind::object:
      return "object";
  }
  return "value";
}

// Bytes that are not well-formed UTF-8 become U+FFFD, one for each byte, so a bound
// text is valid UTF-8 whatever the client sent.
std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t bad = json::InvalidUtf8At(s); bad != std::string_view::npos;
       bad = json::InvalidUtf8At(s)) {
    out.append(s.substr(0, bad)).append("\xEF\xBF\xBD");
    s.remove_prefix(bad + 1);
  }
  out.append(s);
  return out;
}

std::string syntaxError(const boost::system::error_code& ec, std::string_view body, size_t offset) {
  std::string text = "invalid JSON: " + ec.message() + " at offset " + std::to_string(offset);
  if (offset < body.size()) {
    const auto c = static_cast<unsigned char>(body[offset]);
    if (c >= 0x20 && c < 0x7f) {
      text.append(" (character '").append(1, static_cast<char>(c)).append("')");
    } else {
      text.append(" (byte 0x");
      utils::AppendHexByte(text, c);
      text.append(")");
    }
  }
  return text;
}

Status assignJson(const BindField& field, const bj::value& v) {
  // A null member says nothing about the field.
  if (v.is_null()) return {};
  if (auto* const* s = std::get_if<std::string*>(&field.target)) {
    if (!v.is_string()) {
      return Fail("cannot unmarshal " + std::string(kindName(v)) + " into field \"" +
                  std::string(field.json_key) + "\" of type string");
    }
    **s = toValidUtf8(v.get_string());
    return {};
  }
  if (!v.is_bool()) {
    return Fail("cannot unmarshal " + std::string(kindName(v)) + " into field \"" +
                std::string(field.json_key) + "\" of type bool");
  }
  *std::get<bool*>(field.target) = v.get_bool();
  return {};
}

Status bindJson(std::string_view body, std::span<const BindField> fields) {
  bj::parse_options options;
  options.max_depth = kMaxJsonDepth;
  // Invalid UTF-8 inside strings is repaired when a field takes the text, rather than
  // failing a body whose bad bytes may sit in a member nobody reads.
  options.allow_invalid_utf8 = true;
  bj::monotonic_resource arena;
  // The parser builds each string in a scratch buffer before it goes to the arena; one
  // as long as the body holds any string, which then never grows (a long text's
  // growing by halves cost more than the rest of its parse).
  const auto scratch = std::make_unique_for_overwrite<unsigned char[]>(body.size());
  bj::stream_parser parser({}, options, scratch.get(), body.size());
  parser.reset(&arena);

  boost::system::error_code ec;
  // write_some stops after the first complete value, so whatever follows it is never
  // looked at; finish() completes a value that the end of the body cut short (a
  // number, say) or reports the body as incomplete.
  const size_t used = parser.write_some(body.data(), body.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec == bj::error::incomplete) {
    return Fail(std::all_of(body.begin(), body.end(), isJsonSpace) ? "EOF" : "unexpected EOF");
  }
  if (ec) return Fail(syntaxError(ec, body, used));
  const bj::value root = parser.release();

  if (root.is_null()) return {};
  const bj::object* object = root.if_object();
  if (object == nullptr) {
    return Fail("cannot unmarshal " + std::string(kindName(root)) + " into request record");
  }

  // Each field reads the member that the shared rule picks for its key. Fields are
  // filled in the order of their members in the body, so that of several members of
  // the wrong kind the first one in the body is the one reported.
  std::vector<const bj::value*> chosen(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!fields[i].json_key.empty()) chosen[i] = json::FindMember(*object, fields[i].json_key);
  }
  for (const auto& member : *object) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (chosen[i] != &member.value()) continue;
      if (auto st = assignJson(fields[i], member.value()); !st) return st;
    }
  }
  return {};
}

std::optional<bool> parseFormBool(std::string_view s) {
  static constexpr std::array<std::string_view, 6> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                             "FALSE", "false", "False"};
  // Browsers send an unchecked box's key with no value at all.
  if (s.empty()) return false;
  if (std::find(kTrue.begin(), kTrue.end(), s) != kTrue.end()) return true;
  if (std::find(kFalse.begin(), kFalse.end(), s) != kFalse.end()) return false;
  return std::nullopt;
}

Status assignForm(const BindField& field, const std::string& value) {
  if (auto* const* s = std::get_if<std::string*>(&field.target)) {
    **s = value;
    return {};
  }
  const auto b = parseFormBool(value);
  if (!b) {
    return Fail("invalid boolean value \"" + value + "\" for form field \"" +
                std::string(field.form_key) + "\"");
  }
  *std::get<bool*>(field.target) = *b;
  return {};
}

Status bindForm(const Request& req, bool multipart, std::span<const BindField> fields) {
  FormValues values;
  if (multipart) {
    auto parsed = ParseMultipartFields(req.body, req.headers.Get("Content-Type"));
    if (!parsed) return Fail(std::move(parsed.error()));
    values = std::move(*parsed);
  } else {
    // Body pairs go first so that a key in the body wins over the same key in the
    // query string.
    std::string error;
    if (!req.body.empty()) values = ParseQuery(req.body, &error);
    if (error.empty()) {
      FormValues query = ParseQuery(req.raw_query, &error);
      values.insert(values.end(), std::make_move_iterator(query.begin()),
                    std::make_move_iterator(query.end()));
    }
    if (!error.empty()) return Fail(std::move(error));
  }
  for (const BindField& field : fields) {
    if (field.form_key.empty()) continue;
    const std::string* value = FirstValue(values, field.form_key);
    if (value == nullptr) continue;
    if (auto st = assignForm(field, *value); !st) return st;
  }
  return {};
}

}  // namespace

Status Bind(const Request& req, std::span<const BindField> fields) {
  const std::string_view media = req.MediaType();
  if (media == "application/json") return bindJson(req.body, fields);
  return bindForm(req, media == "multipart/form-data", fields);
}

}  // namespace serverkit::http
