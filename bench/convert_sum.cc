// The converter's own time on every Markdown source below a folder, one conversion
// after another in this process: what an import of those sources cannot do with less.
// Prints "<seconds> <documents> <bytes>".
//
//   convert_sum DIR
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "service/markdown/convert.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  double seconds = 0;
  size_t documents = 0;
  uint64_t bytes = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(argv[1], ec)) {
    if (!e.is_regular_file() || e.path().extension() != ".md") continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string source(std::istreambuf_iterator<char>(in), {});
    const auto t0 = std::chrono::steady_clock::now();
    const auto html = marrow::service::markdown::ConvertMarkdown(source);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!html) {
      std::fprintf(stderr, "convert_sum: %s: %s\n", e.path().c_str(), html.error().Text().c_str());
      return 1;
    }
    ++documents;
    bytes += source.size();
  }
  std::printf("%.3f %zu %llu\n", seconds, documents, static_cast<unsigned long long>(bytes));
  return 0;
}
