#pragma once

#include "model/info.h"
#include "serverkit/error/error.h"

namespace marrow::service {

// Walks the content root afresh and gives the overview. A status query or directory
// read that fails anywhere stops the walk with the system's error; a missing or
// invalid ordering file only ranks that directory's entries 0.
[[nodiscard]] serverkit::Result<model::InfoResponse> Info();

}  // namespace marrow::service
