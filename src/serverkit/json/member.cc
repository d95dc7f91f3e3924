#include "serverkit/json/member.h"

namespace serverkit::json {

namespace {

// ASCII letters compared without regard to case; every other byte as it is.
bool equalsFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

const boost::json::value* FindMember(const boost::json::object& obj, std::string_view key) {
  // The parser keeps one member per exact key (the last value of a repeated key), so
  // an exact match is a lookup; only a miss walks the members.
  if (const boost::json::value* exact = obj.if_contains(key)) return exact;
  const boost::json::value* folded = nullptr;
  for (const auto& kv : obj) {
    if (equalsFoldAscii(kv.key(), key)) folded = &kv.value();
  }
  return folded;
}

}  // namespace serverkit::json
