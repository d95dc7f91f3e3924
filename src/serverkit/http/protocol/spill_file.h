#pragma once

#include <string>
#include <string_view>

#include "serverkit/error/error.h"
#include "serverkit/file/unique_fd.h"

namespace serverkit::http {

// A temporary file that takes an upload part too large to keep in memory. It is
// created readable by its owner only, and closed and removed unless Close hands its
// path over. Move-only.
class SpillFile {
 public:
  SpillFile() = default;
  SpillFile(SpillFile&& other) noexcept;
  SpillFile& operator=(SpillFile&& other) noexcept;
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  ~SpillFile() { Remove(); }

  // Creates a new file named "mkb-upload-" and six random characters in dir. Call it
  // only when no file is open.
  [[nodiscard]] Status Open(const std::string& dir);
  [[nodiscard]] Status WriteAll(std::string_view bytes);
  // Closes the file and hands over its path, which the caller then owns. A failed
  // close (some file systems report failed writes only there) keeps the path here,
  // so the unusable file is still removed.
  [[nodiscard]] Result<std::string> Close();
  // Closes and removes the file, if any.
  void Remove() noexcept;
  bool IsOpen() const { return static_cast<bool>(fd_); }

 private:
  file::UniqueFd fd_;
  std::string path_;
};

}  // namespace serverkit::http
