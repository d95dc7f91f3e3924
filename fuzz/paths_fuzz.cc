// Path composition and confinement on arbitrary request fields. The input is
// "FULL_PATH\nFILE_NAME". Whatever the fields hold, every disk path an accepted
// request leads to must lie inside the content root, lexically: "static" or below it,
// with no ".." segment, no NUL byte and no empty segment.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/library/paths.h"

namespace {

bool inside(std::string_view p, bool root_allowed) {
  if (p.find('\0') != std::string_view::npos) return false;
  if (p == "static") return root_allowed;
  if (!p.starts_with("static/")) return false;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view seg = p.substr(start, end - start);
    if (seg.empty() || seg == ".." || seg == ".") return false;
    start = end + 1;
  }
  return true;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view full_path = in.substr(0, nl);
  const std::string_view file_name = nl == std::string_view::npos ? "" : in.substr(nl + 1);
  using namespace marrow::service;

  if (auto dir = ConfineDir(full_path)) {
    check(inside(*dir, true));
    check(inside(orderedPath(full_path), false));
  }
  if (auto entry = ConfineEntry(full_path, file_name)) {
    check(inside(*entry, false));
    check(inside(htmlPath(full_path, file_name), false));
    check(inside(orderedPath(full_path), false));
    // Deleting probes the entry's own ordering file.
    check(inside(orderedPath(std::string(full_path) + "/" + std::string(file_name)), false));
  }
  return 0;
}
