/*
 * Holds upload bytes in a uniquely named temporary file and tracks who must delete it. Open sets
 * the descriptor and the path together, WriteAll sends bytes through the descriptor, and Close
 * gives the path away. A non-empty path_ means that this object still has a file to unlink.
 */
#include "serverkit/http/protocol/spill_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace serverkit::http {

// A moved-from string has an unspecified value, so exchange empties other.path_ explicitly;
// otherwise other's destructor could unlink the file that now belongs here.
SpillFile::SpillFile(SpillFile&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})) {}

SpillFile& SpillFile::operator=(SpillFile&& other) noexcept {
  if (this != &other) {
    Remove();
    fd_ = std::move(other.fd_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

Status SpillFile::Open(const std::string& dir) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path.push_back('/');
  path += "mkb-upload-XXXXXX";
  const std::string pattern = path;  // mkostemp may leave a half-filled name on failure
  // mkostemp creates the file with mode 0600, so no other user can read an upload.
  file::UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
  if (!fd) return Fail(SystemError("create", pattern, errno));
  fd_ = std::move(fd);
  path_ = std::move(path);
  return {};
}

Status SpillFile::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.Get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("write", path_, errno));
    // write may take fewer bytes than offered, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> SpillFile::Close() {
  if (const int err = fd_.Close(); err != 0) return Fail(SystemError("close", path_, err));
  return std::exchange(path_, {});
}

void SpillFile::Remove() noexcept {
  fd_.Reset();
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

}  // namespace serverkit::http
