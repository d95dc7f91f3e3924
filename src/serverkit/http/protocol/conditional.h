#pragma once

#include <ctime>
#include <string_view>

#include "serverkit/http/request.h"

namespace serverkit::http {

// The outcome of a request's preconditions against a file's modification time.
enum class Precondition {
  kPass,         // answer normally
  kNotModified,  // 304
  kFailed,       // 412
};

// Evaluates If-Match, If-Unmodified-Since, If-None-Match and If-Modified-Since, in
// that order, for a representation modified at mtime (whole seconds) with the entity
// tag etag (a quoted strong tag such as "\"abc\"", or empty for none). If-Match
// passes with "*" or a strong tag equal to etag; If-None-Match gives 304 for GET and
// HEAD (412 otherwise) with "*" or a tag equal to etag compared weakly (W/ ignored),
// and any If-None-Match value makes If-Modified-Since ignored. If-Modified-Since
// gives 304 only for GET and HEAD, so other methods always carry the content. Empty
// fields, dates that cannot be read and list members that are not entity tags count
// as absent or as matching nothing.
Precondition CheckPreconditions(std::string_view method, const Headers& headers, time_t mtime,
                                std::string_view etag = {});

// Whether a comma-separated list of entity tags holds etag: compared strongly (a weak
// tag never matches) or weakly (W/ ignored on both sides). "*" is not looked at here.
bool EtagListMatches(std::string_view list, std::string_view etag, bool weak);

// Whether a Range header may be honoured given the If-Range value (empty: absent).
// A date matches when it equals the modification time exactly; an entity tag when it
// equals etag strongly; text that is neither never matches.
bool IfRangeAllows(std::string_view if_range, time_t mtime, std::string_view etag = {});

}  // namespace serverkit::http
