#pragma once

#include <string_view>

#include "serverkit/error/error.h"

namespace marrow::service {

// Move an entry one place up (towards rank 1) or down in its directory's order. An
// entry not listed, or already at the edge, changes nothing and is no error. filePath
// is a request's full_path, fileName its file_name.
[[nodiscard]] serverkit::Status OrderIncrease(std::string_view filePath, std::string_view fileName);
[[nodiscard]] serverkit::Status OrderDecrease(std::string_view filePath, std::string_view fileName);

}  // namespace marrow::service
