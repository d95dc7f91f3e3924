// The streaming multipart parser on arbitrary bodies with boundary "b". The first
// five bytes choose how the body is cut into chunks and small limits, so that parts
// spill to temporary files and limits trip; the rest is the body. The body parsed
// whole and parsed in chunks must give the same form or the same error, and no
// temporary file may outlive the form or the parser, finished or not.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "serverkit/http/protocol/multipart_parser.h"

namespace {

using serverkit::http::FormFile;
using serverkit::http::MultipartForm;
using serverkit::http::MultipartLimits;
using serverkit::http::MultipartStreamParser;

struct Outcome {
  std::optional<std::string> error;
  std::vector<std::pair<std::string, std::string>> fields;
  // field, filename, content type, content, spilled
  std::vector<std::tuple<std::string, std::string, std::string, std::string, bool>> files;

  bool operator==(const Outcome&) const = default;
};

// libFuzzer ends a timed run without running exit handlers, so each input gets a
// directory of its own that is gone again when the input is done.
class TempDir {
 public:
  TempDir() {
    if (::mkdtemp(path_.data()) == nullptr) std::abort();
  }
  ~TempDir() {
    // rmdir fails on a directory that still holds a file: a temporary file leaked.
    if (::rmdir(path_.c_str()) != 0) std::abort();
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_ = "/tmp/mkb-multipart-fuzz-XXXXXX";
};

void check(bool ok) {
  if (!ok) std::abort();
}

Outcome describe(const serverkit::Result<MultipartForm>& form, const MultipartLimits& limits) {
  Outcome out;
  if (!form) {
    out.error = form.error().Text();
    return out;
  }
  out.fields = form->Fields();
  uint64_t text = 0;
  for (const auto& [name, value] : out.fields) text += value.size();
  check(text <= limits.max_field_bytes);
  uint64_t in_memory = 0;
  for (const FormFile& f : form->Files()) {
    const bool spilled = !f.temp_path.empty();
    check(!spilled || f.data.empty());
    if (!spilled) in_memory += f.data.size();
    auto content = f.ReadAll();
    check(content.has_value() && content->size() == f.size);
    out.files.emplace_back(f.field, f.filename, f.content_type, *content, spilled);
  }
  check(in_memory <= limits.max_memory);
  check(limits.keep_files || out.files.empty());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t mode = data[0];
  MultipartLimits limits;
  limits.max_memory = data[1];
  limits.max_field_bytes = data[2] * 4u;
  limits.max_parts = 1 + data[3] % 16;
  limits.max_part_header_bytes = 8 + data[4] * 2u;
  const TempDir dir;
  limits.temp_dir = dir.Path();
  limits.keep_files = (mode & 0x20) == 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 5, size - 5);

  // Chunks of one size, or that size alternating with single bytes.
  static constexpr size_t kSizes[] = {1, 2, 3, 7, 16, 61, 256, 4096};
  const size_t chunk = kSizes[mode % 8];
  const bool alternate = (mode & 0x08) != 0;
  // The chunked parser may instead be dropped halfway, as when a client goes away.
  const bool abandon = (mode & 0x40) != 0;

  {
    MultipartStreamParser whole("b", limits);
    const serverkit::Status st = whole.Write(body);
    auto form = whole.Finish();
    check(st || !form);
    const Outcome want = describe(form, limits);

    MultipartStreamParser parser("b", limits);
    size_t i = 0;
    bool first = true;
    while (i < body.size()) {
      const size_t n = alternate && !first ? 1 : chunk;
      first = !first;
      if (abandon && i + n >= body.size() / 2) break;
      if (!parser.Write(body.substr(i, n))) break;
      i += n;
    }
    if (!abandon) check(describe(parser.Finish(), limits) == want);
  }
  return 0;  // dir goes last and checks that it is empty
}
