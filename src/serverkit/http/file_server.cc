/*
 * Turns a path on disk into an HTTP response. ServeFile checks the request path first, then opens
 * the file and takes its status from the descriptor, and hands a regular file to serveContent.
 * That function settles type, tag and coding, tests the preconditions, and then fills either
 * res.body with compressed bytes or res.file with a FileBody that takes over the descriptor.
 * Errors and redirects reset res.file, so a response never carries both. Contents are read with
 * pread at explicit offsets, and the size and times all come from one fstat.
 */
#include "serverkit/http/file_server.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "serverkit/file/unique_fd.h"
#include "serverkit/http/compressed_cache.h"
#include "serverkit/http/file_body.h"
#include "serverkit/http/file_digest.h"
#include "serverkit/http/protocol/byte_ranges.h"
#include "serverkit/http/protocol/conditional.h"
#include "serverkit/http/protocol/content_coding.h"
#include "serverkit/http/protocol/etag.h"
#include "serverkit/http/protocol/http_date.h"
#include "serverkit/http/protocol/mime.h"

namespace serverkit::http {

namespace {

using file::UniqueFd;

constexpr size_t kSniffLength = 512;

// Stands in for a directory listing, which is never given.
constexpr std::string_view kNoListing =
    "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n</pre>\n";

// A backslash counts as a separator too, so "/f/..\doc.md" has a ".." element.
bool isSlash(char c) { return c == '/' || c == '\\'; }

// The loop runs one step past the end to test the last element, which has no separator after it.
// For "/a/.." that step is i = 5 with start = 3. The end test must come before path[i]. Names such
// as "..doc.md" or "..." are not equal to ".." and pass.
bool hasDotDotElement(std::string_view path) {
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || isSlash(path[i])) {
      if (path.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap for a shorter string.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Replaces whatever body the response had, including a file body, with the text and a newline.
void plainError(Context& c, int status, std::string_view text) {
  auto& res = c.Res();
  res.status = status;
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.body.assign(text).push_back('\n');
  res.file.reset();
}

// ENOTDIR, as for "doc.md/x" where doc.md is a file, counts as missing. Anything not listed, such
// as running out of descriptors, is a 500.
void openError(Context& c, int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return plainError(c, 404, "404 page not found");
    case EACCES:
    case EPERM:
      return plainError(c, 403, "403 Forbidden");
    default:
      return plainError(c, 500, "500 Internal Server Error");
  }
}

// A Location relative to the request path, with the request's query.
void localRedirect(Context& c, std::string target) {
  // "./" with the query "v=2" becomes "./?v=2"; an empty query adds no "?".
  if (!c.Req().raw_query.empty()) target.append("?").append(c.Req().raw_query);
  auto& res = c.Res();
  res.status = 301;
  res.headers.Set("Location", std::move(target));
  res.body.clear();
  res.file.reset();
}

// Opens without waiting on a FIFO; the flag is of no further use on what is served.
// Below a tree, a path that leads out of it is simply not there.
UniqueFd openFile(const file::Tree* root, const std::string& path) {
  // The kind of file is known only after the open, so the flags must suit any kind: O_NOCTTY keeps
  // a terminal from becoming the controlling one.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (root == nullptr) return UniqueFd(::open(path.c_str(), kFlags));
  auto fd = root->Open(path, kFlags);
  if (fd) return std::move(*fd);
  // Both ways of opening report failure through errno, which the caller must read before another
  // call can change it.
  errno = file::LeadsOut(fd.error()) ? ENOENT : fd.error().Errno();
  return UniqueFd();
}

// "/f/site" gives "site". An empty path, or one that ends in a slash, gives ".".
std::string lastElement(std::string_view path) {
  const auto slash = path.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last.empty() ? std::string(".") : std::string(last);
}

// 16 random bytes become 32 hex digits. Without random bytes there is no boundary, and the caller
// answers 500.
std::optional<std::string> randomBoundary() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  std::string out;
  out.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) out.append(fmt::format("{:02x}", b));
  return out;
}

// Files past this size are always sent as they are: compressing one would hold all of
// it in memory.
constexpr uint64_t kMaxCompressedFile = uint64_t{16} << 20;

// The whole file, for compressing it.
Result<std::string> readWhole(int fd, uint64_t size) {
  // The buffer is allocated at once from the size the caller got by fstat, so callers must bound
  // it first. Bytes appended to the file later are not read.
  std::string out(size, '\0');
  size_t got = 0;
  while (got < out.size()) {
    // One pread may return less than asked, so each round continues at the count read so far.
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("read", "file", errno));
    if (n == 0) return Fail("file became shorter while it was read");
    got += static_cast<size_t>(n);
  }
  return out;
}

// The last position is inclusive: start 9 and length 4 of 20 bytes give "bytes 9-12/20". The
// length must be at least 1.
std::string contentRange(const ByteRange& r, uint64_t size) {
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

// The type from the name, else from the first bytes; nullopt when they cannot be read.
std::optional<std::string> contentType(const std::string& name, int fd) {
  if (const auto by_name = ContentTypeByName(name); !by_name.empty()) return std::string(by_name);
  char buf[kSniffLength];
  size_t got = 0;
  // A file shorter than the buffer ends the loop at n == 0 and is judged by the bytes it has, even
  // if there are none.
  while (got < sizeof buf) {
    const ssize_t n = ::pread(fd, buf + got, sizeof buf - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return std::string(SniffContentType(std::string_view(buf, got)));
}

// The order matters: whether to compress depends on the type, the tag depends on the coding, and
// the preconditions compare the tag.
void serveContent(Context& c, const std::string& name, UniqueFd fd, const struct stat& st,
                  const ServeOptions& options) {
  const Request& req = c.Req();
  auto& res = c.Res();
  auto& headers = res.headers;
  const time_t mtime = st.st_mtim.tv_sec;
  const auto size = static_cast<uint64_t>(st.st_size);
  res.body.clear();
  res.file.reset();
  // Set before the preconditions so that 304 and 412 carry it as well. Only whole seconds are
  // used, since an HTTP date holds no fraction.
  headers.Set("Last-Modified", FormatHttpDate(mtime));

  std::string type(headers.Get("Content-Type"));
  if (type.empty()) {
    auto found = contentType(name, fd.Get());
    if (!found) return plainError(c, 500, "500 Internal Server Error");
    type = std::move(*found);
  }

  // Both strings stay empty without content_etag, and the precondition and If-Range checks then
  // get an empty tag.
  std::string digest;
  std::string etag;
  Coding coding = Coding::kIdentity;
  if (options.content_etag) {
    auto got = FileDigest(fd.Get(), st);
    if (!got) return plainError(c, 500, "500 Internal Server Error");
    digest = std::move(*got);
    // Ranges are of the file's own bytes, so a request with one is answered as it is.
    if (options.compress && Compressible(type) && size >= kMinCompressSize &&
        size <= kMaxCompressedFile) {
      // Set even if this answer goes out uncompressed, since another request for the same URL may
      // get a compressed one and caches must keep them apart.
      headers.Set("Vary", "Accept-Encoding");
      if (req.headers.Get("Range").empty()) {
        coding = NegotiateCoding(req.headers.Get("Accept-Encoding"));
      }
    }
    // The coding is part of the tag because a strong tag stands for exact bytes, and the gzip and
    // plain forms differ.
    etag = StrongEtag(digest, CodingName(coding));
    headers.Set("ETag", etag);
    SetRevalidate(res.headers);
  }

  // Decided before any compressing or range work, so a 304 or 412 costs neither.
  switch (CheckPreconditions(req.method, req.headers, mtime, etag)) {
    case Precondition::kNotModified:
      // An earlier handler may have set these for a full answer; a 304 has no body to describe.
      headers.Del("Content-Type");
      headers.Del("Content-Length");
      res.status = 304;
      return;
    case Precondition::kFailed:
      res.status = 412;
      return;
    case Precondition::kPass:
      break;
  }
  headers.Set("Content-Type", type);

  if (coding != Coding::kIdentity) {
    // The lambda below borrows this descriptor and the digest from the current frame, so it must
    // not run after this function returns.
    const int file = fd.Get();
    // Kept under the digest the tag gave, so it must be those bytes: a file rewritten in
    // place since then is not compressed under its old name.
    auto bytes = CompressedBytes(digest, coding, [file, size, &digest]() -> Result<std::string> {
      auto content = readWhole(file, size);
      if (content && DigestOf(*content) != digest) return Fail("file changed while it was read");
      return content;
    });
    if (!bytes) return plainError(c, 500, "500 Internal Server Error");
    res.status = 200;
    headers.Set("Content-Encoding", std::string(CodingName(coding)));
    // A length set earlier would count the uncompressed bytes.
    headers.Del("Content-Length");
    res.body = **bytes;
    return;
  }

  RangeRequest ranges;
  // When If-Range does not match, the Range header is not parsed and the whole file goes out with
  // 200.
  if (const auto range = req.headers.Get("Range");
      !range.empty() && IfRangeAllows(req.headers.Get("If-Range"), mtime, etag)) {
    ranges = ParseByteRanges(range, size);
  }
  if (ranges.kind == RangeRequest::kMalformed || ranges.kind == RangeRequest::kUnsatisfiable) {
    plainError(c, 416,
               ranges.kind == RangeRequest::kMalformed ? "invalid range"
                                                       : "invalid range: failed to overlap");
    headers.Set("Content-Range", fmt::format("bytes */{}", size));
    return;
  }

  // The descriptor now belongs to the body, so fd must not be used past this point.
  auto body = std::make_unique<FileBody>(std::move(fd));
  if (ranges.kind == RangeRequest::kPartial && ranges.ranges.size() == 1) {
    const auto& r = ranges.ranges.front();
    res.status = 206;
    headers.Set("Content-Range", contentRange(r, size));
    body->AddRange(r.start, r.length);
  } else if (ranges.kind == RangeRequest::kPartial) {
    const auto boundary = randomBoundary();
    if (!boundary) return plainError(c, 500, "500 Internal Server Error");
    res.status = 206;
    headers.Set("Content-Type", "multipart/byteranges; boundary=" + *boundary);
    bool first = true;
    for (const auto& r : ranges.ranges) {
      // The line break before each later delimiter ends the previous part's bytes; the first
      // delimiter has nothing to end. The part's type comes from the local copy, as the header now
      // says multipart.
      body->AddText(fmt::format("{}--{}\r\nContent-Type: {}\r\nContent-Range: {}\r\n\r\n",
                                first ? "" : "\r\n", *boundary, type, contentRange(r, size)));
      body->AddRange(r.start, r.length);
      first = false;
    }
    body->AddText(fmt::format("\r\n--{}--\r\n", *boundary));
  } else {
    res.status = 200;
    // An empty file adds a range of length 0, which leaves an empty body.
    body->AddRange(0, size);
  }
  // Only answers streamed from the file get this; a compressed answer has returned above without
  // it.
  headers.Set("Accept-Ranges", "bytes");
  // The engine writes Content-Length from the body's size.
  headers.Del("Content-Length");
  res.file = std::move(body);
}

}  // namespace

void AnswerOpenError(Context& c, int err) { openError(c, err); }

void SetRevalidate(Headers& headers) {
  headers.Set("Cache-Control", "no-cache");
  headers.Set("X-Accel-Expires", "@1");
}

void ServeFile(Context& c, const std::string& path) { ServeFile(c, path, ServeOptions{}); }

void ServeFile(Context& c, const std::string& path, const ServeOptions& options) {
  // This is a view into the request or the options, so neither string may change while it is in
  // use.
  const std::string_view req_path =
      options.request_path.empty() ? std::string_view(c.Req().path) : options.request_path;
  if (options.refuse_dot_dot && hasDotDotElement(req_path)) {
    return plainError(c, 400, "invalid URL path");
  }
  // Answered before touching the disk, so it happens even if no such file exists. From
  // "/f/index.html", "./" leads to "/f/".
  if (endsWith(req_path, "/index.html")) return localRedirect(c, "./");

  // The callback sees each failure to open the requested path, but not a missing directory index,
  // which gets the 404 page below.
  auto cannotOpen = [&](int err) {
    if (options.on_open_failure) return options.on_open_failure(c, err);
    openError(c, err);
  };
  // c_str() ends at the first NUL for open(2), so "doc.md\0x" would otherwise open doc.md.
  if (path.find('\0') != std::string::npos) return cannotOpen(ENOENT);
  UniqueFd fd = openFile(options.root, path);
  if (!fd) return cannotOpen(errno);
  struct stat st {};
  // The status comes from the descriptor, not the path, so it describes the opened file even if
  // the path is replaced meanwhile.
  if (::fstat(fd.Get(), &st) != 0) return cannotOpen(errno);

  std::string name = path;
  if (S_ISDIR(st.st_mode)) {
    // Without the final slash a browser would resolve the index's relative links one level too
    // high: "a.css" at "/f/site" would mean "/f/a.css".
    if (!endsWith(req_path, "/")) return localRedirect(c, lastElement(req_path) + "/");
    std::string index = path;
    if (!endsWith(index, "/")) index.push_back('/');
    index.append("index.html");
    UniqueFd index_fd = openFile(options.root, index);
    struct stat index_st {};
    // An index that is unreadable or not a regular file is treated like a missing one.
    if (!index_fd || ::fstat(index_fd.Get(), &index_st) != 0 || !S_ISREG(index_st.st_mode)) {
      auto& res = c.Res();
      res.status = 404;
      res.headers.Set("Content-Type", "text/html; charset=utf-8");
      res.body.assign(kNoListing);
      res.file.reset();
      return;
    }
    // Descriptor, status and name change together, so that type, size and times all belong to the
    // index.
    fd = std::move(index_fd);
    st = index_st;
    name = std::move(index);
  } else if (options.redirect_file_slash && endsWith(req_path, "/")) {
    // The name comes from the disk path, because the request path ends in a slash and would give
    // ".". For "/f/a.txt/" the target "../a.txt" leads to "/f/a.txt".
    return localRedirect(c, "../" + lastElement(path));
  }
  // Devices, FIFOs and sockets are not files to serve.
  if (!S_ISREG(st.st_mode)) return cannotOpen(ENOENT);
  serveContent(c, name, std::move(fd), st, options);
}

}  // namespace serverkit::http
