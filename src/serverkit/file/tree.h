#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "serverkit/error/error.h"
#include "serverkit/file/unique_fd.h"

namespace serverkit::file {

// A directory tree that file operations cannot leave. Paths are written as the
// program composes them from the working directory, the root first ("static",
// "static/Attacks/x.md"), and every one is resolved below the root by OpenBeneath:
// symbolic links inside the tree work as long as they lead to somewhere inside it;
// one that leads out fails as if nothing were there to follow, with errno EXDEV
// (LeadsOut). The root itself may be a symbolic link, and every operation looks it up
// again, so an operator may point it elsewhere while the server runs.
//
// Errors read like those of the plain system calls ("open static/x: no such file or
// directory"); a path that leads out reads "open static/x: leads out of static".
class Tree {
 public:
  explicit Tree(std::string root);

  const std::string& Root() const { return root_; }

  // The part of path below the root: "" for the root itself, nullopt when path is
  // neither the root nor below it as text.
  std::optional<std::string_view> Relative(std::string_view path) const;

  // Opens path with flags (O_CLOEXEC is always added) and mode.
  [[nodiscard]] Result<UniqueFd> Open(std::string_view path, int flags, mode_t mode = 0) const;

  // The directory that holds path's last element, opened for reading (so it can be
  // synced and its entries reached with the *at calls, which do not follow a link in
  // the last element), and that element's name. path must lie strictly below the root.
  // Errors name path itself ("open static/a/x.md: no such file or directory").
  struct Parent {
    UniqueFd dir;
    std::string name;
  };
  // op is the operation errors name.
  [[nodiscard]] Result<Parent> OpenParent(std::string_view path,
                                          std::string_view op = "open") const;

  // Creates path and every missing directory on the way with mode (before the
  // file-creation mask). An existing directory is no error; anything else in the way
  // fails with "mkdir <that path>: not a directory".
  [[nodiscard]] Status MkdirAll(std::string_view path, mode_t mode) const;

  // Removes a file, a link, or an empty directory ("remove <path>: <reason>").
  [[nodiscard]] Status Remove(std::string_view path) const;

  // Gives the entry at from (a file, a link or a directory with everything in it) the
  // path to, in one step that never replaces anything: when to exists the rename
  // fails with EEXIST ("rename <from> <to>: file exists") and nothing changes.
  [[nodiscard]] Status RenameNoReplace(std::string_view from, std::string_view to) const;

  // Removes path and, for a directory, everything in it; links inside are removed,
  // never followed. A path that is not there is no error.
  [[nodiscard]] Status RemoveAll(std::string_view path) const;

 private:
  // The root, opened (a link there followed); owned by a per-thread cache.
  [[nodiscard]] Result<int> rootFd() const;
  Error failure(std::string_view op, std::string_view path, int err) const;

  std::string root_;
};

// Whether err, or an error it wraps, comes from a path that leads out of its tree.
bool LeadsOut(const Error& err);

}  // namespace serverkit::file
