/*
 * Tests the three ways to a media type: a table filled from text, the process's default table by
 * file name, and sniffing of content. The first uses a table of its own, so only the second
 * depends on what the machine has installed.
 */
#include "serverkit/http/protocol/mime.h"

#include <string>

#include <gtest/gtest.h>

namespace serverkit::http {
namespace {

TEST(Mime, TableFromMimeTypesText) {
  MimeTable t;
  // One text covers tabs and runs of blanks as separators, upper-case extensions, a comment after
  // an entry, a repeated extension and a type without extensions.
  t.AddMimeTypes(
      "# comment line\n"
      "text/x-demo\t\tdemo DEM2\n"
      "application/x-first  dup # trailing comment\n"
      "application/x-second dup\n"
      "text/x-set; charset=latin1 lat\n"
      "lonely/type\n"
      "\n");
  EXPECT_EQ(t.Lookup(".demo"), "text/x-demo; charset=utf-8");
  EXPECT_EQ(t.Lookup(".DeMo"), "text/x-demo; charset=utf-8");
  EXPECT_EQ(t.Lookup(".dem2"), "text/x-demo; charset=utf-8");
  EXPECT_EQ(t.Lookup(".dup"), "application/x-first");
  // The word stands after "#" on the first "dup" line, so it must not have become an extension.
  EXPECT_EQ(t.Lookup(".comment"), "");
  EXPECT_EQ(t.Lookup(""), "");
  // Unlike a second line in the text, Set replaces the type, and ".DUP" shows that the new entry
  // has the same key.
  t.Set(".dup", "application/x-override");
  EXPECT_EQ(t.Lookup(".DUP"), "application/x-override");
}

TEST(Mime, DefaultTableByName) {
  // The gz and csv rows are not in the built-in table and need a system file that lists them. In
  // "dir.d/noext" the only dot belongs to the directory, so there is no extension.
  struct Case {
    std::string name, want;
  } cases[] = {
      {"a/index.html", "text/html; charset=utf-8"},
      {"INDEX.HTM", "text/html; charset=utf-8"},
      {"doc.md", "text/markdown; charset=utf-8"},
      {"app.js", "text/javascript; charset=utf-8"},
      {"app.mjs", "text/javascript; charset=utf-8"},
      {"style.CSS", "text/css; charset=utf-8"},
      {"data.json", "application/json"},
      {"logo.svg", "image/svg+xml"},
      {"photo.JPG", "image/jpeg"},
      {"font.woff2", "font/woff2"},
      {"a.wasm", "application/wasm"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"x.tar.gz", "application/gzip"},  // from /etc/mime.types
      {"table.csv", "text/csv; charset=utf-8"},
      {"noext", ""},
      {"dir.d/noext", ""},
      {"file.unknownext", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentTypeByName(c.name), c.want) << c.name;
}

TEST(Mime, Sniffing) {
  using namespace std::string_literals;
  // The s suffix keeps zero bytes inside a literal: without it "abc\0def" would end at "abc" and
  // sniff as text. "\x7f" stands apart from "ELF" because E is a hex digit and would join the
  // escape. In the last row the zero byte is at index 512, just past the part examined.
  struct Case {
    std::string data, want;
  } cases[] = {
      {"<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {" \n\t<HTML>", "text/html; charset=utf-8"},
      {"<p>para</p>", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<pre>x</pre>", "text/plain; charset=utf-8"},  // "<p" needs a space or ">" next
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7\n", "application/pdf"},
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"GIF89a\x01\0"s, "image/gif"},
      {"\xff\xd8\xff\xe0\0\x10JFIF"s, "image/jpeg"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"PK\x03\x04\x14\0"s, "application/zip"},
      {"\x1f\x8b\x08\0"s, "application/x-gzip"},
      {"\xef\xbb\xbfhello", "text/plain; charset=utf-8"},
      {"\xfe\xff\0h"s, "text/plain; charset=utf-16be"},
      {"\xff\xfeh\0"s, "text/plain; charset=utf-16le"},
      {"# Title\n\nPlain text, caf\xc3\xa9.\r\n\x1b[0m", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"abc\0def"s, "application/octet-stream"},
      {"\x7f"
       "ELF\x02\x01"s,
       "application/octet-stream"},
      // Only the first 512 bytes count.
      {std::string(512, 'a') + "\0"s, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(SniffContentType(c.data), c.want) << c.data;
}

}  // namespace
}  // namespace serverkit::http
