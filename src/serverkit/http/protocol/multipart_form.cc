/*
 * Gives access to the fields and files of a parsed form and ties its temporary files to one
 * MultipartForm. Ownership rests on temp_paths_: a move hands the list over, while destruction or
 * assignment unlinks what it holds. A spilled FormFile copied out of the form therefore cannot be
 * read once the form is gone.
 */
#include "serverkit/http/protocol/multipart_form.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "serverkit/file/unique_fd.h"

namespace serverkit::http {

Result<std::string> FormFile::ReadAll() const {
  if (temp_path.empty()) return data;
  file::UniqueFd fd(::open(temp_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(SystemError("open", temp_path, errno));
  // The recorded part size sets how much is read: a file that grew is cut there, and a size of 0
  // returns without a read.
  std::string out(size, '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd.Get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("read", temp_path, errno));
    if (n == 0) return Fail("read " + temp_path + ": file is shorter than the part");
    got += static_cast<size_t>(n);
  }
  return out;
}

MultipartForm::~MultipartForm() { RemoveTempFiles(); }

// The exchange leaves other with an empty path list, so its destructor unlinks nothing.
MultipartForm::MultipartForm(MultipartForm&& other) noexcept
    : fields_(std::exchange(other.fields_, {})),
      files_(std::exchange(other.files_, {})),
      temp_paths_(std::exchange(other.temp_paths_, {})) {}

MultipartForm& MultipartForm::operator=(MultipartForm&& other) noexcept {
  if (this != &other) {
    // Must come before temp_paths_ is overwritten, or the old files would stay on disk with their
    // paths lost.
    RemoveTempFiles();
    fields_ = std::exchange(other.fields_, {});
    files_ = std::exchange(other.files_, {});
    temp_paths_ = std::exchange(other.temp_paths_, {});
  }
  return *this;
}

void MultipartForm::RemoveTempFiles() noexcept {
  for (const std::string& path : temp_paths_) ::unlink(path.c_str());
  temp_paths_.clear();
}

const std::string* MultipartForm::Value(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (k == name) return &v;
  }
  return nullptr;
}

const FormFile* MultipartForm::File(std::string_view field) const {
  for (const FormFile& f : files_) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

}  // namespace serverkit::http
