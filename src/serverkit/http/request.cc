/*
 * Implements header lookup and editing, and the splitting of a request target into path and query.
 * Header methods scan the fields in order and fold ASCII case when comparing names, so repeated
 * fields can coexist until Set or Del acts on them. SplitTarget reduces an absolute URL to its
 * path and query, cuts at the first "?", and decodes the path alone.
 */
#include "serverkit/http/request.h"

#include <algorithm>

#include "serverkit/http/protocol/urlencoded.h"
#include "serverkit/utils/strings.h"

namespace serverkit::http {

// The view points into the stored field, so changing the headers can invalidate it. An empty
// result may also mean a field with an empty value; Has tells the two apart.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (utils::EqualsFoldAscii(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return utils::EqualsFoldAscii(f.first, name); });
}

void Headers::Set(std::string_view name, std::string value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return utils::EqualsFoldAscii(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::move(value));
    return;
  }
  // The first match keeps its position and its stored spelling; only the value changes.
  it->second = std::move(value);
  // Any later fields of the same name go.
  fields_.erase(
      std::remove_if(std::next(it), fields_.end(),
                     [&](const Field& f) { return utils::EqualsFoldAscii(f.first, name); }),
      fields_.end());
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return utils::EqualsFoldAscii(f.first, name); });
}

// The result is a view into headers. "multipart/form-data; boundary=x" is cut at index 19, before
// the semicolon.
std::string_view Request::MediaType() const {
  std::string_view ct = headers.Get("Content-Type");
  const auto end = ct.find_first_of("; ");
  return end == std::string_view::npos ? ct : ct.substr(0, end);
}

bool SplitTarget(std::string_view target, Request& req) {
  std::string_view path = target;
  if (target == "*") {
    req.path.assign(1, '*');
    return true;
  }
  if (!target.empty() && target.front() != '/') {
    // Absolute form: scheme://authority/path?query
    const auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return false;
    const auto path_start = target.find_first_of("/?", scheme_end + 3);
    path = path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
  }
  const auto q = path.find('?');
  std::string_view raw_path = path.substr(0, q);
  if (q != std::string_view::npos) req.raw_query = std::string(path.substr(q + 1));
  const auto hash = req.raw_query.find('#');
  if (hash != std::string::npos) req.raw_query.resize(hash);
  if (raw_path.empty()) raw_path = "/";
  // Decoding comes after the split, so "%3F" in a path becomes a literal "?" and starts no query.
  auto decoded = PercentDecode(raw_path, false);
  if (!decoded) return false;
  req.path = std::move(*decoded);
  return true;
}

}  // namespace serverkit::http
