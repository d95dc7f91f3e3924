#include "utils/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>

#include <fmt/format.h>

namespace marrow::utils {

namespace {

using serverkit::Error;
using serverkit::Fail;
using serverkit::Status;
using serverkit::SystemError;

// Owns a descriptor. Close() reports the close error, which matters after writes:
// some file systems only report a failed write there.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  // 0 or the errno of close(2). The descriptor is gone afterwards either way.
  int Close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

Status writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("write", name, errno));
    }
    if (n == 0) return Fail(Error("write " + name + ": short write"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string randomSuffix() {
  thread_local std::mt19937_64 rng{std::random_device{}() ^
                                   (static_cast<uint64_t>(::getpid()) << 32)};
  return fmt::format("{:016x}", rng());
}

// The temporary file of an atomic write; unlinked unless the rename went through.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!committed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& Path() const { return path_; }
  void Commit() { committed_ = true; }

 private:
  std::string path_;
  bool committed_ = false;
};

}  // namespace

serverkit::Result<std::string> ReadFile(const std::string& filename) {
  UniqueFd fd(::open(filename.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) return Fail(SystemError("open", filename, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("read", filename, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Status WriteFile(const std::string& filename, std::string_view data, mode_t mode) {
  UniqueFd fd(::open(filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.Get() < 0) return Fail(SystemError("open", filename, errno));
  Status written = writeAll(fd.Get(), data, filename);
  const int close_err = fd.Close();
  if (!written) return written;
  if (close_err != 0) return Fail(SystemError("close", filename, close_err));
  return {};
}

Status WriteFileAtomic(const std::string& filename, std::string_view data, mode_t mode) {
  const size_t slash = filename.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : filename.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? filename : filename.substr(slash + 1);

  // rename gives the target the temporary file's mode, so an existing file's mode is
  // carried over by hand.
  struct stat st {};
  const bool keep_mode = ::stat(filename.c_str(), &st) == 0 && S_ISREG(st.st_mode);

  // A leading "." keeps a leftover from a crash out of directory listings that skip
  // hidden names. O_EXCL makes the name ours; a clash just draws another one.
  int raw_fd = -1;
  std::string temp_path;
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp_path =
        (slash == std::string::npos ? std::string() : dir) + "." + base + ".tmp-" + randomSuffix();
    raw_fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (raw_fd >= 0 || errno != EEXIST) break;
  }
  if (raw_fd < 0) return Fail(SystemError("open", filename, errno));
  UniqueFd fd(raw_fd);
  TempFile temp(temp_path);

  if (keep_mode && ::fchmod(fd.Get(), st.st_mode & 07777) != 0) {
    return Fail(SystemError("chmod", filename, errno));
  }
  if (Status written = writeAll(fd.Get(), data, filename); !written) return written;
  if (::fsync(fd.Get()) != 0) return Fail(SystemError("sync", filename, errno));
  if (const int close_err = fd.Close(); close_err != 0) {
    return Fail(SystemError("close", filename, close_err));
  }
  if (::rename(temp.Path().c_str(), filename.c_str()) != 0) {
    return Fail(SystemError("rename", filename, errno));
  }
  temp.Commit();

  // Makes the rename itself durable. The new content is already in place for every
  // reader, so a failure here is not reported.
  if (const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace marrow::utils
