#pragma once

#include <sys/stat.h>

#include <string>

#include "serverkit/error/error.h"

namespace serverkit::http {

// The content digest (protocol/etag.h) of the open file fd whose status is st, read
// through fd. Digests are kept by the file's identity (device, inode, size, and its
// modification and change times to the nanosecond), so a file is read once while it
// stays as it is; a file changed in the last seconds is read every time, since its
// times may not yet tell two quick writes apart.
[[nodiscard]] Result<std::string> FileDigest(int fd, const struct stat& st);

}  // namespace serverkit::http
