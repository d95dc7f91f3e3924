#pragma once

#include <string>
#include <string_view>

#include "serverkit/error/error.h"
#include "serverkit/file/file.h"
#include "serverkit/file/tree.h"

// How request paths become disk paths below the content root, and the one check that
// keeps them there. Paths are "/"-separated and relative to the working directory.
namespace marrow::service {

using serverkit::file::CleanPath;
using serverkit::file::JoinPath;

// The content root, resolved against the working directory.
inline constexpr std::string_view kContentRoot = "static";
// Every file operation on the library goes through this tree, so no path, whatever
// symbolic links it meets, reaches outside the content root.
const serverkit::file::Tree& ContentTree();

// The ordering file every library directory keeps.
inline constexpr std::string_view kOrderedFileName = ".ordered";

// filePath is a directory path relative to the content root as a request gives it
// (full_path), fileName an entry name. Results are cleaned, so they may point
// anywhere until isValidPath has accepted them.
std::string dirPath(std::string_view filePath);
std::string markdownPath(std::string_view filePath, std::string_view fileName);
std::string htmlPath(std::string_view filePath, std::string_view fileName);
std::string orderedPath(std::string_view filePath);

// Which test a cleaned path must pass: a directory may be the content root itself or
// lie below it; an entry must lie strictly below it.
enum class PathKind { Dir, Entry };
// A NUL byte is refused too: the system calls would cut the path there, and the cut
// path is not the one that was checked.
bool isValidPath(std::string_view cleaned, PathKind kind);

// The checks request handlers run before touching the disk. ConfineDir gives
// dirPath(full_path); ConfineEntry checks dirPath(full_path) and
// markdownPath(full_path, file_name) and gives the latter. A refusal carries the return code
// BindDataFailed and names the path as the request gave it: path "../x" is outside the content
// root. The refusal itself, for checks made elsewhere on a request's path.
serverkit::Error PathRefused(std::string_view requested);
[[nodiscard]] serverkit::Result<std::string> ConfineDir(std::string_view full_path);
// Names the library creates must be valid UTF-8: the overview lists names as UTF-8
// text, and a name it had to mend could not be asked for again. A refusal carries
// BindDataFailed and shows the bytes: path "Attacks/\xff.md" is not valid UTF-8.
[[nodiscard]] serverkit::Status CheckNewName(std::string_view requested);
// err as it is, unless it comes from a path that a symbolic link led out of the
// content root: then the refusal above for requested.
serverkit::Error RefuseIfOutside(serverkit::Error err, std::string_view requested);
// The name of an entry the library writes under a name a request gives (a saved or
// moved document, a moved folder): one name, not empty, not hidden, not a rendered
// page's. A refusal carries BindDataFailed.
[[nodiscard]] serverkit::Status CheckEntryName(std::string_view name);
// The path below the content root of a disk path the library's checks gave
// ("static/Attacks/x.md" gives "Attacks/x.md").
std::string LibraryRelative(std::string_view disk_path);
// The path a request names, for refusals: "full_path/file_name".
std::string RequestedPath(std::string_view full_path, std::string_view file_name);
[[nodiscard]] serverkit::Result<std::string> ConfineEntry(std::string_view full_path,
                                                          std::string_view file_name);

}  // namespace marrow::service
