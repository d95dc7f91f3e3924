#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "serverkit/error/error.h"

namespace serverkit::file {

// The errors of the existence tests. Each call makes a fresh value with the fixed
// text; IsWantDirGotFile / IsWantFileGotDir recognise them, also inside a Wrap chain.
inline constexpr std::string_view kWantDirGotFileText = "expected directory, but found file";
inline constexpr std::string_view kWantFileGotDirText = "expected file, but found directory";
Error ErrWantDirGotFile();
Error ErrWantFileGotDir();
bool IsWantDirGotFile(const Error& err);
bool IsWantFileGotDir(const Error& err);

// Existence tests that follow symbolic links. Any failure to query the path (missing,
// permission denied, a file in the middle of the path) counts as "not there": false
// and no error. DirExists gives ErrWantDirGotFile for an entry that is not a
// directory; FileExists gives ErrWantFileGotDir for a directory.
[[nodiscard]] Result<bool> DirExists(const std::string& path);
[[nodiscard]] Result<bool> FileExists(const std::string& path);

// Creates the cleaned path and every missing parent with mode (before the
// file-creation mask). An existing directory is no error; a non-directory in the way
// fails with "mkdir <that path>: not a directory".
[[nodiscard]] Status MkdirAll(std::string_view dir, mode_t mode = 0755);

// The names in the directory open as dir_fd ("." and ".." left out), in the order the
// system gives them; dir_fd stays the caller's. Errors name shown, the directory's
// path: "readdirent static/Attacks: ...".
[[nodiscard]] Result<std::vector<std::string>> ListDir(int dir_fd, std::string_view shown);

// Lexical path cleaning with "/" as separator: runs of "/" become one, "." elements
// drop, ".." removes the element before it (kept when there is none; dropped at the
// start of an absolute path), a trailing "/" drops. The empty path cleans to ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when all are empty.
std::string JoinPath(std::initializer_list<std::string_view> elems);

}  // namespace serverkit::file
