#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "serverkit/error/error.h"
#include "serverkit/http/protocol/multipart_form.h"
#include "serverkit/http/protocol/spill_file.h"

namespace serverkit::http {

// Bounds that keep a hostile body from costing more than its own size.
inline constexpr size_t kMaxMultipartParts = 1000;
inline constexpr size_t kMaxPartHeaderBytes = size_t{16} * 1024;

struct MultipartLimits {
  // Text fields and in-memory file parts in total. A file part that would pass it
  // goes to a temporary file instead, with what it had in memory.
  uint64_t max_memory = 32u << 20;
  // Text fields in total; they never spill. Past it the body is refused.
  uint64_t max_field_bytes = 10u << 20;
  size_t max_parts = kMaxMultipartParts;
  // One part's header block, blank line included.
  size_t max_part_header_bytes = kMaxPartHeaderBytes;
  // Where spilled parts go; empty means $TMPDIR, or /tmp when that is unset.
  std::string temp_dir;
  // False reads past file contents without keeping them and leaves file parts out of
  // the form: a reader of text fields pays neither memory nor disk for uploads.
  bool keep_files = true;
};

// Parses a "multipart/form-data" body as it arrives, in chunks of any size, in time
// linear in the body and memory bounded by the limits: between chunks it keeps no
// content, only how much of a delimiter the last chunk ended with and an unfinished
// part header block. The framing follows RFC 2046: an optional preamble, a
// delimiter at the start of the body or of a line, blanks allowed after a delimiter,
// and the epilogue after the close delimiter ignored. The first delimiter line's
// ending (CRLF, or a bare LF from hand-made clients) is the one the body must use;
// part header lines may end either way. Parts without a "form-data" disposition or
// without a name are read past; a part with a non-empty file name (filename, or an
// RFC 8187 filename*) is a file, any other a text field.
class MultipartStreamParser {
 public:
  // The boundary as MultipartBoundary gives it from the Content-Type. One that is
  // empty or holds a line break fails the first call.
  explicit MultipartStreamParser(std::string_view boundary, MultipartLimits limits = {});
  // Removes the temporary files of an unfinished parse (the client went away).
  ~MultipartStreamParser();
  MultipartStreamParser(MultipartStreamParser&&) noexcept = default;
  MultipartStreamParser& operator=(MultipartStreamParser&&) noexcept = default;
  MultipartStreamParser(const MultipartStreamParser&) = delete;
  MultipartStreamParser& operator=(const MultipartStreamParser&) = delete;

  // Feeds the next bytes. After an error every later call returns it again, and the
  // temporary files made so far are already gone.
  [[nodiscard]] Status Write(std::string_view chunk);
  // The end of the body: the form, which takes over the temporary files, or an error
  // when the body ended early or an earlier Write failed. Call it once.
  [[nodiscard]] Result<MultipartForm> Finish();

 private:
  enum class State {
    kPreLine,     // preamble, at a line start matching "--boundary"
    kPreSkip,     // preamble, skipping to the next line
    kPreAfter,    // preamble, right after "--boundary"
    kPreDash,     // preamble, after "--boundary-"
    kPrePad,      // preamble, blanks after "--boundary"
    kPreCR,       // preamble, CR after "--boundary"
    kHeaders,     // part header lines
    kBody,        // part content
    kDelimAfter,  // right after a delimiter in the content
    kDelimDash,   // after a delimiter and "-"
    kDelimPad,    // blanks after a delimiter
    kDelimCR,     // CR after a delimiter
    kEpilogue,    // after the close delimiter: ignored
    kFinished,
    kFailed,
  };
  enum class PartKind { kSkip, kText, kFile };

  [[nodiscard]] Status Run(std::string_view data);
  [[nodiscard]] Status StartPart();
  [[nodiscard]] Status HeaderLine(std::string_view line);
  void StartContent();
  [[nodiscard]] Status Emit(std::string_view bytes);
  [[nodiscard]] Status EmitFile(std::string_view bytes);
  [[nodiscard]] Status EndPart();
  Error Failed(Error err);

  std::string delimiter_;  // CRLF or LF, then "--boundary"; its line ending is set late
  std::string dash_;       // "--boundary"
  MultipartLimits limits_;
  State state_ = State::kPreLine;
  Error error_;
  size_t matched_ = 0;  // bytes of dash_ or delimiter_ matched so far
  size_t parts_ = 0;
  uint64_t memory_ = 0;       // bytes held in memory by text fields and file parts
  uint64_t field_bytes_ = 0;  // bytes of text fields

  // The part being read.
  std::string line_;  // an unfinished header line
  size_t header_bytes_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  PartKind kind_ = PartKind::kSkip;
  std::string text_name_;
  std::string text_value_;
  FormFile file_;
  SpillFile spill_;
  std::string spill_buffer_;  // small writes gathered before they reach the file

  MultipartForm form_;
};

}  // namespace serverkit::http
