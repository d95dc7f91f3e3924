#pragma once

#include <string_view>

#include <boost/url/url.hpp>

#include "serverkit/error/error.h"

namespace marrow::service::markdown {

// Parses an image destination as a web address, absolute or relative.
//
// Markdown destinations routinely carry characters that RFC 3986 refuses but that
// nobody means as syntax: blanks (from the <...> form), non-ASCII letters, `"`, `<`,
// `>`, `\`, `^`, `` ` ``, `{`, `|`, `}`, a second `#` inside the fragment, and `[` `]`
// outside an IP-literal host. Those are percent-encoded first, so the parser only
// refuses addresses that are malformed in their structure: a colon in the first
// segment of a relative reference ("1:2"), a `%` without two hex digits, a
// non-numeric port, a control character, a broken IP literal.
//
// The returned address is the encoded form; its decoded accessors (path(), params())
// give back the characters as written. On failure the error text is a short
// description of the fault, without the destination itself.
[[nodiscard]] serverkit::Result<boost::urls::url> ParseLink(std::string_view destination);

}  // namespace marrow::service::markdown
