#include "serverkit/json/member.h"

#include "serverkit/utils/strings.h"

namespace serverkit::json {

const boost::json::value* FindMember(const boost::json::object& obj, std::string_view key) {
  // The parser keeps one member per exact key (the last value of a repeated key), so
  // an exact match is a lookup; only a miss walks the members.
  if (const boost::json::value* exact = obj.if_contains(key)) return exact;
  const boost::json::value* folded = nullptr;
  for (const auto& kv : obj) {
    if (utils::EqualsFoldAscii(kv.key(), key)) folded = &kv.value();
  }
  return folded;
}

}  // namespace serverkit::json
