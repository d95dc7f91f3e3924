#pragma once

#include "serverkit/flags/cli.h"

namespace marrow::utils::flags {

// dirDepth: writes DirDepth. Values below 2 are corrected at start-up, not here.
serverkit::flags::Option DirDepthOption();
// admin.username: its check stores AdminUsername, then wants at least 5 bytes.
serverkit::flags::Option AdminUsernameOption();
// upload_limit: a size ("256MiB"); its check stores UploadLimit, at least 1 KiB.
serverkit::flags::Option UploadLimitOption();
// convert_memory: a size ("4GiB"); its check stores ConvertMemory, at least 1 MiB.
serverkit::flags::Option ConvertMemoryOption();
// read_only: a switch; writes ReadOnly.
serverkit::flags::Option ReadOnlyOption();
// info_cache: "on" (default) or "off"; its check stores InfoCache.
serverkit::flags::Option InfoCacheOption();
// admin.password, required: its check stores AdminPassword, then wants at least 8 bytes.
serverkit::flags::Option AdminPasswordOption();

}  // namespace marrow::utils::flags
