#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "serverkit/error/error.h"

namespace serverkit::http {

// The content codings answers are sent in.
enum class Coding { kIdentity, kGzip, kBrotli };

// The coding's name as Content-Encoding writes it: "" for identity, "gzip", "br".
std::string_view CodingName(Coding coding);

// The coding to answer in, chosen from a request's Accept-Encoding value (RFC 9110
// §12.5.3).
//
// Entries are comma-separated codings with an optional weight "q=" from 0 to 1 with
// up to three decimals; other parameters are ignored. Names are compared without
// regard to case, "x-gzip" is gzip, and "*" stands for every coding the value does not
// name. Blanks are allowed around every token, including around the "=" of a weight.
// When a coding is named more than once, its first well-formed entry counts.
// Malformed entries (a bad weight such as "q=2" or "q=0.1234", an empty name) and
// unknown codings are skipped; the value is never an error.
//
// The highest weight wins among br, gzip and identity; ties go to br, then gzip, then
// identity. A weight of 0 means "not acceptable". Identity is acceptable, at the
// lowest preference, unless "identity;q=0" or "*;q=0" (without an identity entry)
// excludes it. An absent or empty value gives identity.
//
// When the value makes nothing acceptable, the answer is identity all the same: a read
// is never refused over its coding (no 406).
Coding NegotiateCoding(std::string_view accept_encoding);

// Whether answers of this Content-Type are worth compressing: JSON (including any
// "+json" type), HTML, CSS, JavaScript and SVG. Only the media type before ";" counts,
// without regard to case.
bool Compressible(std::string_view content_type);

// Answers smaller than this are sent as they are: compressing them saves too little.
inline constexpr size_t kMinCompressSize = 1024;

// data encoded whole in coding, ready to send as the answer's body. Identity gives the
// data back. gzip is written at zlib level 6, Brotli at quality 5 with a 4 MiB window.
// kept: the result is compressed once and kept (compressed_cache.h), so Brotli spends
// its best quality on inputs up to 64 KiB.
[[nodiscard]] Result<std::string> Encode(Coding coding, std::string_view data, bool kept = false);

// The compressed form of a large fixed prefix, to which a small tail that changes with
// every answer is spliced without compressing anything again.
//
// The prefix is compressed once and left open on a byte boundary; Finish appends the
// tail stored uncompressed and closes the stream. Every Finish gives a complete stream
// that any gzip or Brotli decoder reads as prefix + tail. A SplicedPrefix never
// changes once made, so threads may share it and call Finish at the same time.
class SplicedPrefix {
 public:
  // The prefix compressed in coding (identity keeps it as it is).
  [[nodiscard]] static Result<SplicedPrefix> Make(Coding coding, std::string_view prefix);

  // The whole encoded body of prefix + tail. Tails of any length work; each costs a few
  // bytes per 64 KiB beyond its own length, so the tail should stay small.
  std::string Finish(std::string_view tail) const;

  Coding GetCoding() const { return coding_; }
  // Bytes of the compressed prefix, before any tail.
  size_t CompressedSize() const { return compressed_.size(); }

 private:
  SplicedPrefix(Coding coding, std::string compressed, uint32_t crc, uint64_t length)
      : coding_(coding), compressed_(std::move(compressed)), crc_(crc), length_(length) {}

  Coding coding_;
  std::string compressed_;
  uint32_t crc_;     // gzip: CRC-32 of the prefix
  uint64_t length_;  // gzip: bytes of the prefix
};

}  // namespace serverkit::http
