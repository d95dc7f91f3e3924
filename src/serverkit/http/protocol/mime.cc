/*
 * Finds a media type either from a file name's extension or from the content itself. The default
 * table is filled from the system's list and then from built-in entries, and both ways in
 * normalise the extension and complete the type, so a lookup only has to lower-case its key.
 * Sniffing does not use the table: it tries markup, then fixed leading bytes, then WebP, and last
 * decides between text and binary by control bytes.
 */
#include "serverkit/http/protocol/mime.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "serverkit/utils/strings.h"

namespace serverkit::http {

namespace {

constexpr char kTextCharset[] = "; charset=utf-8";

std::string lowerExt(std::string_view ext) {
  // Only one leading dot is dropped, so ".html" and "html" share the key "html".
  if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  return utils::AsciiLowered(ext);
}

// What separates words in a types table and what leads a sniffed document: the
// blanks, line ends and form feed (a vertical tab is none).
bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string withCharset(std::string_view type) {
  std::string out(type);
  // "text/css" becomes "text/css; charset=utf-8"; "image/svg+xml" stays as it is, and so does a
  // type that already names a charset.
  if (type.substr(0, 5) == "text/" && type.find("charset=") == std::string_view::npos) {
    out.append(kTextCharset);
  }
  return out;
}

// Types a web front-end needs exactly, whatever the system's table says.
constexpr std::pair<std::string_view, std::string_view> kBuiltIn[] = {
    {"html", "text/html"},     {"htm", "text/html"},         {"css", "text/css"},
    {"js", "text/javascript"}, {"mjs", "text/javascript"},   {"json", "application/json"},
    {"svg", "image/svg+xml"},  {"png", "image/png"},         {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},    {"gif", "image/gif"},         {"webp", "image/webp"},
    {"ico", "image/x-icon"},   {"wasm", "application/wasm"}, {"txt", "text/plain"},
    {"md", "text/markdown"},   {"xml", "text/xml"},          {"pdf", "application/pdf"},
    {"woff", "font/woff"},     {"woff2", "font/woff2"},
};

MimeTable loadDefault() {
  MimeTable table;
  std::ifstream in("/etc/mime.types", std::ios::binary);
  if (in) {
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    table.AddMimeTypes(text);
  }
  // Must come after the file is read: Set replaces what the file gave for the same extension.
  // Without the file these entries are the whole table.
  for (const auto& [ext, type] : kBuiltIn) table.Set(ext, type);
  return table;
}

// An HTML signature ends with a space or ">" (the tag name is complete).
bool htmlTag(std::string_view s, std::string_view tag) {
  // The size test keeps s[tag.size()] in range when the text ends right after the tag. Because the
  // next character is checked, "<B" does not match "<BODY>", and the order of the tag list does
  // not matter.
  if (!utils::StartsWithFoldAscii(s, tag) || s.size() == tag.size()) return false;
  const char next = s[tag.size()];
  return next == ' ' || next == '>';
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

void MimeTable::AddMimeTypes(std::string_view text) {
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // The last line may lack its line feed. Then find gives npos, and npos + 1 would wrap to 0 and
    // loop forever, so the rest is dropped whole.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (const auto hash = line.find('#'); hash != std::string_view::npos) {
      // Cut before the words are split, so that words of a comment are not taken as extensions.
      line = line.substr(0, hash);
    }
    std::string_view type;
    while (!line.empty()) {
      while (!line.empty() && isWhitespace(line.front())) line.remove_prefix(1);
      size_t n = 0;
      while (n < line.size() && !isWhitespace(line[n])) ++n;
      if (n == 0) break;
      const std::string_view word = line.substr(0, n);
      line.remove_prefix(n);
      if (type.empty()) {
        // The first word is the type and each later one an extension of it; a line with a type
        // alone adds nothing.
        type = word;
      } else {
        // try_emplace leaves an existing entry alone, whether it came from an earlier line or an
        // earlier Set, where Set itself overwrites.
        types_.try_emplace(lowerExt(word), withCharset(type));
      }
    }
  }
}

void MimeTable::Set(std::string_view ext, std::string_view type) {
  types_.insert_or_assign(lowerExt(ext), withCharset(type));
}

std::string_view MimeTable::Lookup(std::string_view ext) const {
  if (ext.empty()) return {};
  const auto it = types_.find(lowerExt(ext));
  // The view points into the stored string. It stays valid while other entries are added, but not
  // once this entry is replaced or the table is gone.
  return it == types_.end() ? std::string_view() : std::string_view(it->second);
}

std::string_view Extension(std::string_view path) {
  const auto slash = path.find_last_of('/');
  // Directories go first, or "dir.d/noext" would yield ".d/noext". Of several dots the last
  // counts: "x.tar.gz" gives ".gz".
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  const auto dot = path.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : path.substr(dot);
}

const MimeTable& DefaultMimeTable() {
  // Built once, on the first call, even if several threads arrive together. It is const and lives
  // until exit, so views from ContentTypeByName stay usable.
  static const MimeTable table = loadDefault();
  return table;
}

std::string_view ContentTypeByName(std::string_view name) {
  return DefaultMimeTable().Lookup(Extension(name));
}

std::string_view SniffContentType(std::string_view data) {
  data = data.substr(0, 512);

  // Markup is looked for after leading white space, but the signatures below are compared with
  // data, which keeps it: "%PDF-" after a blank is not a PDF.
  std::string_view text = data;
  while (!text.empty() && isWhitespace(text.front())) text.remove_prefix(1);
  static constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML",
                                                   "<HTML",
                                                   "<HEAD",
                                                   "<SCRIPT",
                                                   "<IFRAME",
                                                   "<H1",
                                                   "<DIV",
                                                   "<FONT",
                                                   "<TABLE",
                                                   "<A",
                                                   "<STYLE",
                                                   "<TITLE",
                                                   "<B",
                                                   "<BODY",
                                                   "<BR",
                                                   "<P",
                                                   "<!--"};
  for (const auto tag : kHtmlTags) {
    // A comment opener needs nothing after it, so "<!--x" counts as HTML, while the other tags
    // must be followed by a space or ">".
    if (tag == "<!--" ? startsWith(text, tag) : htmlTag(text, tag)) {
      return "text/html; charset=utf-8";
    }
  }
  if (startsWith(text, "<?xml")) return "text/xml; charset=utf-8";

  struct Signature {
    std::string_view prefix;
    std::string_view type;
  };
  // Prefixes holding zero bytes are given with their length. A plain literal ends at its first
  // zero, which here would leave an empty prefix that matches any data.
  static constexpr Signature kSignatures[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
      {"PK\x03\x04", "application/zip"},
      {"\x1F\x8B\x08", "application/x-gzip"},
  };
  for (const auto& sig : kSignatures) {
    if (startsWith(data, sig.prefix)) return sig.type;
  }
  // Bytes 4 to 7 hold the RIFF chunk size and are skipped. "WEBPVP" fills bytes 8 to 13, hence the
  // 14; the size test comes first because substr throws when it starts past the end.
  if (data.size() >= 14 && startsWith(data, "RIFF") && data.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }

  // Bytes that do not occur in text (tab, line feed, form feed, carriage return and
  // escape do).
  const bool binary = std::any_of(data.begin(), data.end(), [](char ch) {
    // char may be signed. Without the cast a UTF-8 byte such as 0xC3 would be negative, pass the
    // <= 0x08 test and turn accented text into binary.
    const auto b = static_cast<unsigned char>(ch);
    return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
  });
  // Empty data has no binary byte and so counts as plain text.
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace serverkit::http
