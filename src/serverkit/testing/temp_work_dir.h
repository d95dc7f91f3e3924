#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace serverkit::testing {

// Makes a fresh directory under the system's temporary directory and makes it the
// working directory for the object's lifetime, so code that resolves paths such as
// "static" against the working directory runs hermetically. The old working
// directory is restored and the tree removed on destruction. Test-only: failures to
// set up throw, since a test cannot go on without its directory.
class TempWorkDir {
 public:
  TempWorkDir() {
    std::error_code ec;
    old_ = std::filesystem::current_path(ec);
    if (ec) throw std::runtime_error("getcwd: " + ec.message());
    std::string tmpl = (std::filesystem::temp_directory_path(ec) / "mkb-test-XXXXXX").string();
    if (ec || ::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    if (::chdir(path_.c_str()) != 0) throw std::runtime_error("chdir " + path_.string());
  }
  ~TempWorkDir() {
    if (::chdir(old_.c_str()) != 0) std::abort();
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempWorkDir(const TempWorkDir&) = delete;
  TempWorkDir& operator=(const TempWorkDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path old_;
  std::filesystem::path path_;
};

}  // namespace serverkit::testing
