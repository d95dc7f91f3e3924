/*
 * Answers path questions, makes and lists directories through POSIX calls, and cleans paths as
 * pure text. The existence tests fail with errors whose fixed text the matching predicates later
 * look for, so text is what identifies them. MkdirAll cleans its path first, since its recursion
 * cuts parents off at the last slash. JoinPath glues the elements together and leaves the rest to
 * CleanPath.
 */
#include "serverkit/file/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace serverkit::file {

namespace {

// Whole texts are compared, link by link from err itself, so a longer message that merely contains
// the text does not match.
bool chainHasText(const Error& err, std::string_view text) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Text() == text) return true;
  }
  return false;
}

}  // namespace

Error ErrWantDirGotFile() { return Error(std::string(kWantDirGotFileText)); }
Error ErrWantFileGotDir() { return Error(std::string(kWantFileGotDirText)); }
bool IsWantDirGotFile(const Error& err) { return chainHasText(err, kWantDirGotFileText); }
bool IsWantFileGotDir(const Error& err) { return chainHasText(err, kWantFileGotDirText); }

Result<bool> DirExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return true;
  return Fail(ErrWantDirGotFile());
}

Result<bool> FileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return true;
  return Fail(ErrWantFileGotDir());
}

Result<std::vector<std::string>> ListDir(int dir_fd, std::string_view shown) {
  // Reading moves the descriptor's position; a copy of it keeps the caller's as it is.
  const int fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(SystemError("open", shown, errno));
  // Once fdopendir succeeds, the stream owns fd and closedir closes it; when it fails, fd is still
  // ours to close.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), &::closedir);
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return Fail(SystemError("open", shown, err));
  }
  ::rewinddir(dir.get());
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
  // them apart.
  errno = 0;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  if (errno != 0) return Fail(SystemError("readdirent", shown, errno));
  return names;
}

Status MkdirAll(std::string_view dir, mode_t mode) {
  const std::string path = CleanPath(dir);
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SystemError("mkdir", path, ENOTDIR));
  }
  // Parents first; "." and "/" always exist, so the recursion ends there.
  if (const size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    // "a/b/c" recurses with "a/b", then "a"; the first failing parent's error comes back
    // unchanged, naming that parent.
    if (Status st_parent = MkdirAll(std::string_view(path).substr(0, slash), mode); !st_parent) {
      return st_parent;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Another flow may have made it between our stat and mkdir; that is success.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    // A dangling link ends here: stat finds nothing, mkdir gives EEXIST, and lstat sees a link,
    // not a directory.
    return Fail(SystemError("mkdir", path, err));
  }
  return {};
}

// For "static/../../x" the first ".." empties out, the second finds nothing to remove and is kept,
// moving dotdot to 2, and "x" follows: "../x".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // out[0:dotdot] is the part a ".." can no longer remove ("/" or leading ".." runs).
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/' || (path[r] == '.' && (r + 1 == n || path[r + 1] == '/'))) {
      ++r;  // an empty element or "."
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // Reading path[r + 1] was in range, because a "." at the very end takes the branch above.
      r += 2;
      if (out.size() > dotdot) {
        // Cuts the last element with its slash: "a/b" shrinks to "a".
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      // A rooted out already ends in its separator while it is just "/".
      if (out.size() != (rooted ? 1U : 0U)) out.push_back('/');
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(e);
  }
  if (joined.empty()) return joined;
  return CleanPath(joined);
}

}  // namespace serverkit::file
