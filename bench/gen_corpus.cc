// Writes the benchmark corpus to standard output, the same bytes for the same size.
//
//   gen_corpus [SIZE_BYTES] > corpus.md      (default 20000000)
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "corpus.h"

int main(int argc, char** argv) {
  size_t size = 20'000'000;
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [SIZE_BYTES]\n", argv[0]);
    return 2;
  }
  if (argc == 2) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(argv[1], &end, 10);
    if (errno != 0 || end == argv[1] || *end != '\0' || argv[1][0] == '-') {
      std::fprintf(stderr, "gen_corpus: not a size in bytes: %s\n", argv[1]);
      return 2;
    }
    size = static_cast<size_t>(n);
  }
  const std::string corpus = marrow::bench::GenerateCorpus(size);
  if (std::fwrite(corpus.data(), 1, corpus.size(), stdout) != corpus.size() ||
      std::fflush(stdout) != 0) {
    std::perror("gen_corpus: write");
    return 1;
  }
  return 0;
}
