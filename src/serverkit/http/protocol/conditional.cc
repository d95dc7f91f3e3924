/*
 * Decides from a request's conditional headers whether to answer normally, with 304 or with 412,
 * and whether a Range header may be honoured. Entity tags go through parseTag on both sides, so
 * text that is not a well-formed tag matches nothing. CheckPreconditions first runs the checks
 * that can only fail the request, then those that can give 304, and in each pair a tag header that
 * is present hides the date header.
 */
#include "serverkit/http/protocol/conditional.h"

#include <optional>

#include "serverkit/http/protocol/http_date.h"
#include "serverkit/http/request.h"
#include "serverkit/utils/strings.h"

namespace serverkit::http {

namespace {

// Whether a comma-separated entity-tag list holds "*".
bool listHasStar(std::string_view list) {
  while (true) {
    const auto comma = list.find(',');
    // The whole trimmed member must be "*"; a quoted "*" is an ordinary tag.
    if (utils::TrimBlanks(list.substr(0, comma)) == "*") return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

bool safeMethod(std::string_view method) { return method == "GET" || method == "HEAD"; }

// An entity tag as sent: optional "W/", then a quoted opaque part without DQUOTE;
// nullopt for anything else.
struct Tag {
  bool weak = false;
  std::string_view opaque;  // with its quotes
};
std::optional<Tag> parseTag(std::string_view s) {
  Tag t;
  if (s.starts_with("W/")) {
    t.weak = true;
    s.remove_prefix(2);
  }
  // The length check keeps a lone quote from counting as both the opening and the closing one.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
  if (s.substr(1, s.size() - 2).find('"') != std::string_view::npos) return std::nullopt;
  t.opaque = s;
  return t;
}

}  // namespace

bool EtagListMatches(std::string_view list, std::string_view etag, bool weak) {
  const auto ours = parseTag(etag);
  // An empty etag, meaning the file has none, does not parse and so matches no list.
  if (!ours) return false;
  while (true) {
    const auto comma = list.find(',');
    if (const auto theirs = parseTag(utils::TrimBlanks(list.substr(0, comma)))) {
      const bool comparable = weak || (!theirs->weak && !ours->weak);
      if (comparable && theirs->opaque == ours->opaque) return true;
    }
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

Precondition CheckPreconditions(std::string_view method, const Headers& headers, time_t mtime,
                                std::string_view etag) {
  if (const auto im = utils::TrimBlanks(headers.Get("If-Match")); !im.empty()) {
    // "*" is tested apart from the tags, so it passes even when etag is empty.
    if (!listHasStar(im) && !EtagListMatches(im, etag, false)) return Precondition::kFailed;
  } else if (const auto date = ParseHttpDate(headers.Get("If-Unmodified-Since"));
             date && mtime > *date) {
    return Precondition::kFailed;
  }

  if (const auto inm = utils::TrimBlanks(headers.Get("If-None-Match")); !inm.empty()) {
    if (listHasStar(inm) || EtagListMatches(inm, etag, true)) {
      return safeMethod(method) ? Precondition::kNotModified : Precondition::kFailed;
    }
    // Returning here is what makes a list without a match hide If-Modified-Since; falling through
    // could still give 304 by date.
    return Precondition::kPass;
  }
  if (safeMethod(method)) {
    // Equal times count as not modified, while If-Unmodified-Since above fails only on a strictly
    // later mtime, so a client sending back the exact time passes there and gets 304 here.
    if (const auto date = ParseHttpDate(headers.Get("If-Modified-Since")); date && mtime <= *date) {
      return Precondition::kNotModified;
    }
  }
  return Precondition::kPass;
}

bool IfRangeAllows(std::string_view if_range, time_t mtime, std::string_view etag) {
  if_range = utils::TrimBlanks(if_range);
  if (if_range.empty()) return true;
  // A well-formed tag is settled here, match or not, and is never tried as a date.
  if (parseTag(if_range)) return EtagListMatches(if_range, etag, false);
  const auto date = ParseHttpDate(if_range);
  return date && *date == mtime;
}

}  // namespace serverkit::http
