#pragma once

#include "serverkit/flags/cli.h"

namespace marrow::utils::flags {

// dirDepth: writes DirDepth. Values below 2 are corrected at start-up, not here.
serverkit::flags::Option DirDepthOption();
// admin.username: its check stores AdminUsername, then wants at least 5 bytes.
serverkit::flags::Option AdminUsernameOption();
// admin.password, required: its check stores AdminPassword, then wants at least 8 bytes.
serverkit::flags::Option AdminPasswordOption();

}  // namespace marrow::utils::flags
