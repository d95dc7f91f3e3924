#pragma once

#include <cstdint>
#include <string_view>

#include "serverkit/error/error.h"

namespace marrow::service {

// The rank of a library entry. fullPath is a disk path below the content root with a
// directory part, such as "static/Attacks/x.md". A name the directory's ordering file
// does not list ranks 0; an ordering file that cannot be loaded is an error (callers
// rank such entries 0). The ordering-file lock is taken and released inside.
[[nodiscard]] serverkit::Result<int64_t> GetFileOrder(std::string_view fullPath);

}  // namespace marrow::service
