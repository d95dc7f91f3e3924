#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "serverkit/file/tree.h"
#include "serverkit/http/context.h"

namespace serverkit::http {

// Answers the request in c with the file at path (symbolic links followed), streamed
// from disk, never read whole. In order:
//   - a request path with a ".." element (between "/" or "\"): 400 "invalid URL path";
//   - a request path ending in "/index.html": 301 to "./";
//   - a file that cannot be opened: 404 (missing), 403 (not permitted) or 500, as
//     plain text;
//   - a directory: for a request path without a trailing "/", 301 to its last
//     element plus "/"; else its index.html, or a 404 page that lists nothing;
//   - a regular file: Last-Modified, Content-Type (kept when the chain set one, else
//     by extension, else sniffed), Accept-Ranges, conditional requests on the
//     modification time (304 only for GET and HEAD), and byte ranges (206, multipart
//     for several, 416 when none fits).
// Redirects keep the query.
//
// The disk work done on the calling thread is small: opening the file (and a
// directory's index.html), a status query, and a read of at most 512 bytes when
// neither the chain nor the name gives the type. For files that are usually in the
// page cache that is cheap enough for a route on the I/O thread (blocking = false);
// routes that serve colder files belong on the worker pool. The body is never read
// here: the engine sends it afterwards from the connection's I/O thread, whichever
// thread ran the route, with sendfile(2) on plain connections and in chunks read with
// pread(2) over TLS (HTTP/1.1 and HTTP/2). Either way, a file that is not in the page
// cache is read from disk on the I/O thread.
void ServeFile(Context& c, const std::string& path);

// How a static mount differs from serving one named file.
struct ServeOptions {
  // The path the "..", "/index.html" and trailing-"/" rules look at and redirects are
  // relative to; the request's path when empty.
  std::string_view request_path;
  // A mount cleans its file path itself, so ".." in the request is no error there.
  bool refuse_dot_dot = true;
  // A file asked for with a trailing "/" is redirected to "../" plus its name.
  bool redirect_file_slash = false;
  // Answers instead of the plain-text error when the file cannot be opened, given
  // the reason (an errno value).
  std::function<void(Context&, int)> on_open_failure;
  // The tree the file (and a directory's index.html) must lie in: path is then a path
  // of that tree, and one that leads out of it is not there (ENOENT). Without a tree
  // path is opened as it is.
  const file::Tree* root = nullptr;
  // A strong entity tag from the file's content (ETag; If-None-Match, If-Match and
  // If-Range compare it), and "Cache-Control: no-cache": the answer may be stored
  // anywhere but is revalidated before each use.
  bool content_etag = false;
  // With content_etag: JSON, HTML, CSS, JavaScript and SVG files of 1 KiB to 16 MiB go
  // out compressed (gzip or Brotli, as Accept-Encoding prefers; never for a request with
  // a Range), from compressed forms kept in memory by content (compressed_cache.h), and
  // carry "Vary: Accept-Encoding"; their entity tag names the coding.
  bool compress = false;
};

// The plain-text answer for a file that cannot be opened: 404 for a missing one, 403
// when not permitted, 500 otherwise.
void AnswerOpenError(Context& c, int err);

// Marks an answer as one that may be stored anywhere (browsers, proxies) but must be
// revalidated before each use: "Cache-Control: no-cache". nginx would not store such
// an answer at all; "X-Accel-Expires: @1", a time long past, makes it store the answer
// as already expired, so it revalidates each time (nginx passes that field to no
// client).
void SetRevalidate(Headers& headers);
void ServeFile(Context& c, const std::string& path, const ServeOptions& options);

}  // namespace serverkit::http
