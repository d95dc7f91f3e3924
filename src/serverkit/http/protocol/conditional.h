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
// that order, for a representation with no entity tag and modified at mtime (whole
// seconds). Without an entity tag only "*" matches: If-Match passes only with "*";
// If-None-Match with "*" gives 304 for GET and HEAD and 412 otherwise, and any other
// If-None-Match value makes If-Modified-Since ignored. If-Modified-Since gives 304
// only for GET and HEAD, so other methods always carry the content. Empty fields and
// dates that cannot be read count as absent.
Precondition CheckPreconditions(std::string_view method, const Headers& headers, time_t mtime);

// Whether a Range header may be honoured given the If-Range value (empty: absent).
// A date matches when it equals the modification time exactly; an entity tag never
// matches, nor does text that is neither.
bool IfRangeAllows(std::string_view if_range, time_t mtime);

}  // namespace serverkit::http
