#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The room's own: the library on disk as the index sees it. Its documents are the
// regular files the library's walk reports that are neither hidden nor rendered pages,
// in folders that are not hidden; links are never followed.
namespace marrow::service::search_internal {

// A document's path below the content root: folder "" is the root.
std::string DocumentPath(std::string_view folder, std::string_view name);
// The source's file, relative to the working directory.
std::string SourceFile(std::string_view path);

// A version of a source on disk: a pass indexes again what no longer matches. The
// change time is the kernel's own: a file written in place, or renamed over another
// with its time kept (an inode number used again), still differs in it.
std::string SignatureOf(const struct stat& st);

// Told of each document (its path below the content root and its status) until it
// answers false.
using DocumentVisitor = std::function<bool(const std::string& path, const struct stat& st)>;
// Told of a folder or an entry that could not be looked at (path below the content
// root, errno); what vanishes meanwhile is skipped.
using WalkTrouble = std::function<void(const std::string& path, int err)>;

// Walks the documents below folder ("" for the whole library). False when each
// stopped the walk.
bool WalkDocuments(std::string_view folder, const DocumentVisitor& each,
                   const WalkTrouble& trouble);

struct Source {
  std::string text;
  std::string signature;  // of the file the text was read from
};

// A source as the index reads it; nothing (logged) when it cannot be read. A source
// larger than the index reads is indexed by its name alone.
std::optional<Source> ReadSource(const std::string& path);

// The signature of the file at path when it holds source, else empty, which the next
// pass takes for a change. Read from the file itself: a signature taken by its path
// alone may be a later version's, renamed into place since source was read, and a
// pass would never index that version.
std::string VersionOnDisk(const std::string& path, std::string_view source);

}  // namespace marrow::service::search_internal
