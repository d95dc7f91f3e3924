#pragma once

#include "serverkit/error/error.h"

namespace marrow::server {

// The start-up sequence: depth normalisation, categories and the sweep of leftover
// temporary files (both skipped on a read-only instance), visit counter, then the
// server runner. Returns only on failure.
[[nodiscard]] serverkit::Status prepare();

// Makes sure both categories exist below the content root.
[[nodiscard]] serverkit::Status initDir();

}  // namespace marrow::server
