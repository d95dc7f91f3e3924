// marrow-md: converts the Markdown document on standard input into the HTML fragment
// the server would store for it, written to standard output. Exits with status 1 and
// the error on standard error when the document cannot be read, converted or written.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "service/markdown/convert.h"

namespace {

bool readAll(std::FILE* in, std::string& out) {
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) out.append(buf, n);
  return std::ferror(in) == 0;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "marrow-md: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main() {
  std::string source;
  if (!readAll(stdin, source)) {
    return fail(std::string("failed to read standard input: ") + std::strerror(errno));
  }
  auto html = marrow::service::markdown::ConvertMarkdown(source);
  if (!html) return fail(html.error().Text());
  if (std::fwrite(html->data(), 1, html->size(), stdout) != html->size() ||
      std::fflush(stdout) != 0) {
    return fail(std::string("failed to write standard output: ") + std::strerror(errno));
  }
  return 0;
}
