/*
 * Lists the library's documents on disk, reads their text and gives each file version a signature
 * to compare later. WalkDocuments hands out paths below the content root, and SourceFile puts that
 * root back in front when ReadSource or VersionOnDisk opens one. Both take the signature with
 * fstat on the descriptor they read from, so text and signature come from the same inode even if
 * another file is renamed over the path meanwhile.
 */
#include "service/search/disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "serverkit/file/unique_fd.h"
#include "serverkit/log/log.h"
#include "service/library/kind.h"
#include "service/library/paths.h"
#include "service/library/walk.h"

namespace marrow::service::search_internal {

namespace {

// Sources larger than this are not read for the index.
constexpr off_t kMaxIndexedSource = off_t{32} << 20;

}  // namespace

// The slash goes in only between two parts that are not empty: "Attacks" and "a.md" give
// "Attacks/a.md", "" and "a.md" give "a.md", "Attacks" and "" give "Attacks".
std::string DocumentPath(std::string_view folder, std::string_view name) {
  std::string p(folder);
  if (!p.empty() && !name.empty()) p.push_back('/');
  p.append(name);
  return p;
}

std::string SourceFile(std::string_view path) {
  return std::string(kContentRoot) + "/" + std::string(path);
}

// The nanoseconds are not padded, so two signatures can be tested for equality but not put in
// order.
std::string SignatureOf(const struct stat& st) {
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

bool WalkDocuments(std::string_view folder, const DocumentVisitor& each,
                   const WalkTrouble& trouble) {
  // Set only when each answers false, so a walk cut short by an error still returns true.
  bool stopped = false;
  const auto visit = [&](const WalkEntry& e) {
    // A folder is entered whatever it is named, but for an ordering file's name, which
    // is hidden; the walk never reports other hidden names.
    if (S_ISDIR(e.st.st_mode)) return e.kind == EntryKind::kOrdering ? Visit::kSkip : Visit::kGo;
    if (e.kind != EntryKind::kEntry || !S_ISREG(e.st.st_mode)) return Visit::kGo;
    if (each(std::string(e.rel), e.st)) return Visit::kGo;
    stopped = true;
    return Visit::kStop;
  };
  const auto failed = [&](const std::string& path, const serverkit::Error& err) {
    trouble(LibraryRelative(path), err.Errno());
    return true;
  };
  if (auto walked = WalkLibrary(folder, visit, failed); !walked) {
    // The folder itself could not be opened or listed. One moved or removed meanwhile
    // is no longer there; the library's own top always is.
    const int err = walked.error().Errno();
    if (folder.empty() || (err != ENOENT && err != ESTALE)) trouble(std::string(folder), err);
  }
  return !stopped;
}

std::optional<Source> ReadSource(const std::string& path) {
  const std::string file = SourceFile(path);
  const serverkit::file::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  int err = 0;
  if (!fd || ::fstat(fd.Get(), &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  }
  Source source;
  if (err == 0) {
    source.signature = SignatureOf(st);
    // A file of exactly 32 MiB is still read. Past that the text stays empty but the signature is
    // returned all the same.
    if (st.st_size <= kMaxIndexedSource) {
      source.text.resize(static_cast<size_t>(st.st_size));
      size_t got = 0;
      while (got < source.text.size()) {
        const ssize_t n = ::read(fd.Get(), source.text.data() + got, source.text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        // Zero means the file was shortened after fstat; the resize below then drops the unread
        // tail. One that grew is read only to its old size.
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      source.text.resize(got);
    }
  }
  if (err != 0) {
    MKB_LOG_ERROR("search: cannot read {}: {}", file, std::strerror(err));
    return std::nullopt;
  }
  return source;
}

std::string VersionOnDisk(const std::string& path, std::string_view source) {
  const serverkit::file::UniqueFd fd(::open(SourceFile(path).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != static_cast<off_t>(source.size())) {
    return {};
  }
  std::string text(source.size(), '\0');
  for (size_t got = 0; got < text.size();) {
    const ssize_t n =
        ::pread(fd.Get(), text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<size_t>(n);
  }
  return text == source ? SignatureOf(st) : std::string();
}

}  // namespace marrow::service::search_internal
