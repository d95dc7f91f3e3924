#include "serverkit/http/protocol/conditional.h"

#include "serverkit/http/protocol/http_date.h"
#include "serverkit/http/request.h"
#include "serverkit/utils/strings.h"

namespace serverkit::http {

namespace {

// Whether a comma-separated entity-tag list holds "*".
bool listHasStar(std::string_view list) {
  while (true) {
    const auto comma = list.find(',');
    if (utils::TrimBlanks(list.substr(0, comma)) == "*") return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

bool safeMethod(std::string_view method) { return method == "GET" || method == "HEAD"; }

}  // namespace

Precondition CheckPreconditions(std::string_view method, const Headers& headers, time_t mtime) {
  if (const auto im = utils::TrimBlanks(headers.Get("If-Match")); !im.empty()) {
    if (!listHasStar(im)) return Precondition::kFailed;
  } else if (const auto date = ParseHttpDate(headers.Get("If-Unmodified-Since"));
             date && mtime > *date) {
    return Precondition::kFailed;
  }

  if (const auto inm = utils::TrimBlanks(headers.Get("If-None-Match")); !inm.empty()) {
    if (listHasStar(inm)) {
      return safeMethod(method) ? Precondition::kNotModified : Precondition::kFailed;
    }
    return Precondition::kPass;
  }
  if (safeMethod(method)) {
    if (const auto date = ParseHttpDate(headers.Get("If-Modified-Since")); date && mtime <= *date) {
      return Precondition::kNotModified;
    }
  }
  return Precondition::kPass;
}

bool IfRangeAllows(std::string_view if_range, time_t mtime) {
  if_range = utils::TrimBlanks(if_range);
  if (if_range.empty()) return true;
  const auto date = ParseHttpDate(if_range);
  return date && *date == mtime;
}

}  // namespace serverkit::http
