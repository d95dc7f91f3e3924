#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace serverkit::http {

// Media types by file name extension. Extensions compare without regard to letter
// case; text types without a charset parameter get "; charset=utf-8".
class MimeTable {
 public:
  // Adds the entries of a mime.types file ("type ext ext ..." lines, "#" comments).
  // An extension listed twice keeps its first type.
  void AddMimeTypes(std::string_view text);
  // Adds or replaces one entry; ext with or without its leading ".".
  void Set(std::string_view ext, std::string_view type);
  // The type for an extension such as ".html", "" when unknown.
  std::string_view Lookup(std::string_view ext) const;

 private:
  std::unordered_map<std::string, std::string> types_;
};

// The extension of a file name or path: from the last "." of its last element, the
// "." included; "" when there is none.
std::string_view Extension(std::string_view path);

// The process's table: /etc/mime.types (Debian's media-types), read on first use,
// under a built-in table of the common web types that wins over it.
const MimeTable& DefaultMimeTable();

// The type of a file name by its extension, "" when unknown.
std::string_view ContentTypeByName(std::string_view name);

// Content sniffing for files whose extension says nothing, over the first bytes (up
// to 512 are looked at): HTML and XML signatures after leading white space, PDF,
// PostScript, images (PNG, GIF, JPEG, WebP, ICO), WebAssembly, ZIP and gzip,
// byte order marks; otherwise plain text unless a binary control byte shows up.
std::string_view SniffContentType(std::string_view data);

}  // namespace serverkit::http
