#include "serverkit/http/protocol/content_coding.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <utility>

#include <brotli/encode.h>
#include <fmt/format.h>
#include <zlib.h>

#include "serverkit/utils/strings.h"

namespace serverkit::http {

using utils::EqualsFoldAscii;
using utils::IsAsciiDigit;
using utils::TrimBlanks;

std::string_view CodingName(Coding coding) {
  switch (coding) {
    case Coding::kGzip:
      return "gzip";
    case Coding::kBrotli:
      return "br";
    case Coding::kIdentity:
      break;
  }
  return "";
}

namespace {

// Weights are kept in thousandths, the finest step a qvalue has.
constexpr int kNoWeight = -1;
constexpr int kFullWeight = 1000;

// A qvalue ("0", "0.5", "1.000") in thousandths, or kNoWeight when it is malformed.
int parseQvalue(std::string_view v) {
  if (v.empty() || v.size() > 5 || (v[0] != '0' && v[0] != '1')) return kNoWeight;
  const int whole = v[0] - '0';
  if (v.size() == 1) return whole * kFullWeight;
  if (v[1] != '.') return kNoWeight;
  int fraction = 0;
  int scale = 100;
  for (char c : v.substr(2)) {
    if (!IsAsciiDigit(c)) return kNoWeight;
    fraction += (c - '0') * scale;
    scale /= 10;
  }
  if (whole == 1 && fraction != 0) return kNoWeight;
  return whole * kFullWeight + fraction;
}

struct Entry {
  std::string_view name;
  int weight = kFullWeight;
};

// One comma-separated element of Accept-Encoding: "name" then ";param" parts. False
// for an empty name or a missing, repeated or malformed weight.
bool parseEntry(std::string_view element, Entry& entry) {
  size_t semi = element.find(';');
  entry.name = TrimBlanks(element.substr(0, semi));
  entry.weight = kFullWeight;
  if (entry.name.empty()) return false;
  bool weighted = false;
  while (semi != std::string_view::npos) {
    element.remove_prefix(semi + 1);
    semi = element.find(';');
    const std::string_view param = element.substr(0, semi);
    const size_t eq = param.find('=');
    if (!EqualsFoldAscii(TrimBlanks(param.substr(0, eq)), "q")) continue;
    if (weighted || eq == std::string_view::npos) return false;
    entry.weight = parseQvalue(TrimBlanks(param.substr(eq + 1)));
    if (entry.weight == kNoWeight) return false;
    weighted = true;
  }
  return true;
}

}  // namespace

Coding NegotiateCoding(std::string_view accept_encoding) {
  int br = kNoWeight;
  int gzip = kNoWeight;
  int identity = kNoWeight;
  int any = kNoWeight;
  while (!accept_encoding.empty()) {
    const size_t comma = accept_encoding.find(',');
    const std::string_view element = accept_encoding.substr(0, comma);
    accept_encoding.remove_prefix(comma == std::string_view::npos ? accept_encoding.size()
                                                                  : comma + 1);
    Entry entry;
    if (!parseEntry(element, entry)) continue;
    int* slot = nullptr;
    if (EqualsFoldAscii(entry.name, "br")) {
      slot = &br;
    } else if (EqualsFoldAscii(entry.name, "gzip") || EqualsFoldAscii(entry.name, "x-gzip")) {
      slot = &gzip;
    } else if (EqualsFoldAscii(entry.name, "identity")) {
      slot = &identity;
    } else if (entry.name == "*") {
      slot = &any;
    }
    if (slot != nullptr && *slot == kNoWeight) *slot = entry.weight;
  }
  // A coding the value does not name takes the weight of "*", or none at all; identity
  // unnamed and uncovered stays acceptable at the smallest weight, so any coding the
  // client does accept is preferred to it.
  const auto weigh = [any](int named, int unnamed) {
    return named != kNoWeight ? named : any != kNoWeight ? any : unnamed;
  };
  const int q_br = weigh(br, 0);
  const int q_gzip = weigh(gzip, 0);
  const int q_identity = weigh(identity, 1);
  if (q_br > 0 && q_br >= q_gzip && q_br >= q_identity) return Coding::kBrotli;
  if (q_gzip > 0 && q_gzip >= q_identity) return Coding::kGzip;
  return Coding::kIdentity;
}

bool Compressible(std::string_view content_type) {
  const std::string_view type = TrimBlanks(content_type.substr(0, content_type.find(';')));
  constexpr std::string_view kTypes[] = {
      "application/json",       "text/html",     "text/css", "text/javascript",
      "application/javascript", "image/svg+xml",
  };
  for (std::string_view t : kTypes) {
    if (EqualsFoldAscii(type, t)) return true;
  }
  // Any structured "+json" type such as application/problem+json.
  constexpr std::string_view kJsonSuffix = "+json";
  const size_t slash = type.find('/');
  return slash != std::string_view::npos && type.size() > slash + 1 + kJsonSuffix.size() &&
         EqualsFoldAscii(type.substr(type.size() - kJsonSuffix.size()), kJsonSuffix);
}

namespace {

// gzip: zlib's default level. Brotli: quality 5 with a 4 MiB window, chosen by
// measuring a 373 KB JSON directory listing and 89 KB of minified JavaScript (whole
// buffer, one core, best of many runs; gzip level 6 for comparison):
//
//              JSON 373 KB          JavaScript 89 KB
//   gzip 6     49.1 KB  4.7 ms      31.0 KB  2.6 ms
//   br 4       49.1 KB  2.5 ms      31.9 KB  1.3 ms
//   br 5       44.2 KB  4.1 ms      30.4 KB  2.1 ms
//   br 6       43.8 KB  4.7 ms      30.2 KB  2.3 ms
//
// Quality 5 takes no longer than gzip and writes 10% less JSON than gzip or quality 4;
// quality 6 takes 10-15% longer to save another 1%.
constexpr int kGzipLevel = 6;
constexpr int kBrotliQuality = 5;
constexpr int kBrotliWindowBits = 22;
// Content compressed once and kept (a file of the front-end, a document): small pieces
// get Brotli's best, about 10% smaller than quality 5 for style sheets and scripts of
// 2-12 KB at about 1 ms per KB, paid once; larger ones would hold up the thread.
constexpr int kKeptBrotliQuality = 11;
constexpr size_t kKeptBestMax = size_t{64} << 10;

// zlib counts in uInt: larger buffers go through in pieces of this size.
constexpr size_t kZlibPiece = size_t{1} << 30;

struct DeflateEnd {
  void operator()(z_stream* s) const { deflateEnd(s); }
};
using DeflateGuard = std::unique_ptr<z_stream, DeflateEnd>;

// A gzip deflate stream at kGzipLevel; s must outlive the guard.
Result<DeflateGuard> startGzip(z_stream& s) {
  s = z_stream{};
  const int rc = deflateInit2(&s, kGzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return Fail(fmt::format("gzip: cannot start the encoder (zlib {})", rc));
  return DeflateGuard(&s);
}

// Deflates all of in onto out, ending with flush (Z_SYNC_FLUSH or Z_FINISH).
Status deflateAll(z_stream& s, std::string_view in, int flush, std::string& out) {
  size_t fed = 0;
  size_t used = out.size();
  for (;;) {
    if (s.avail_in == 0 && fed < in.size()) {
      const size_t n = std::min(in.size() - fed, kZlibPiece);
      s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + fed));
      s.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    const bool all_fed = fed == in.size();
    const size_t room =
        std::min<size_t>(std::max<size_t>(deflateBound(&s, s.avail_in), 4096), kZlibPiece);
    out.resize(used + room);
    s.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    s.avail_out = static_cast<uInt>(room);
    const int rc = deflate(&s, all_fed ? flush : Z_NO_FLUSH);
    used += room - s.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return Fail(fmt::format("gzip: encoder failed (zlib {})", rc));
    }
    // A flush is complete once deflate leaves output space unused.
    if (flush != Z_FINISH && all_fed && s.avail_in == 0 && s.avail_out != 0) break;
  }
  out.resize(used);
  return {};
}

struct BrotliEnd {
  void operator()(BrotliEncoderState* s) const { BrotliEncoderDestroyInstance(s); }
};
using BrotliGuard = std::unique_ptr<BrotliEncoderState, BrotliEnd>;

Result<BrotliGuard> startBrotli(size_t size_hint, int quality = kBrotliQuality) {
  BrotliGuard s(BrotliEncoderCreateInstance(nullptr, nullptr, nullptr));
  if (s == nullptr) return Fail("br: cannot start the encoder");
  BrotliEncoderSetParameter(s.get(), BROTLI_PARAM_QUALITY, static_cast<uint32_t>(quality));
  BrotliEncoderSetParameter(s.get(), BROTLI_PARAM_LGWIN, kBrotliWindowBits);
  BrotliEncoderSetParameter(s.get(), BROTLI_PARAM_SIZE_HINT,
                            static_cast<uint32_t>(std::min<size_t>(size_hint, UINT32_MAX)));
  return s;
}

// Encodes all of in onto out, ending with op (flush or finish).
Status brotliAll(BrotliEncoderState* s, std::string_view in, BrotliEncoderOperation op,
                 std::string& out) {
  size_t avail_in = in.size();
  const auto* next_in = reinterpret_cast<const uint8_t*>(in.data());
  for (;;) {
    size_t avail_out = 0;
    if (!BrotliEncoderCompressStream(s, op, &avail_in, &next_in, &avail_out, nullptr, nullptr)) {
      return Fail("br: encoder failed");
    }
    while (BrotliEncoderHasMoreOutput(s)) {
      size_t n = 0;
      const uint8_t* p = BrotliEncoderTakeOutput(s, &n);
      out.append(reinterpret_cast<const char*>(p), n);
    }
    if (avail_in != 0) continue;
    if (op != BROTLI_OPERATION_FINISH || BrotliEncoderIsFinished(s)) break;
  }
  return {};
}

void appendLe(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint32_t crc32Of(std::string_view data) {
  return static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

// A Brotli ISLAST meta-block with ISLASTEMPTY set: the end of the stream.
constexpr char kBrotliLastEmptyMetaBlock = 0x03;

// The largest stored deflate block, and the uncompressed Brotli meta-block the tail is
// cut into: 2^16 bytes is the most whose MLEN-1 fits four nibbles.
constexpr size_t kStoredBlockMax = 65535;
constexpr size_t kMetaBlockMax = 65536;

}  // namespace

Result<std::string> Encode(Coding coding, std::string_view data, bool kept) {
  std::string out;
  switch (coding) {
    case Coding::kIdentity:
      return std::string(data);
    case Coding::kGzip: {
      z_stream s;
      auto guard = startGzip(s);
      if (!guard) return Fail(std::move(guard.error()));
      if (auto done = deflateAll(s, data, Z_FINISH, out); !done) return Fail(done.error());
      return out;
    }
    case Coding::kBrotli: {
      const bool best = kept && data.size() <= kKeptBestMax;
      auto s = startBrotli(data.size(), best ? kKeptBrotliQuality : kBrotliQuality);
      if (!s) return Fail(std::move(s.error()));
      if (auto done = brotliAll(s->get(), data, BROTLI_OPERATION_FINISH, out); !done) {
        return Fail(done.error());
      }
      return out;
    }
  }
  return Fail("unknown content coding");
}

Result<SplicedPrefix> SplicedPrefix::Make(Coding coding, std::string_view prefix) {
  std::string out;
  switch (coding) {
    case Coding::kIdentity:
      return SplicedPrefix(coding, std::string(prefix), 0, prefix.size());
    case Coding::kGzip: {
      // The gzip header and the prefix as deflate blocks; the sync flush ends them with
      // an empty stored block, which leaves the stream open on a byte boundary.
      z_stream s;
      auto guard = startGzip(s);
      if (!guard) return Fail(std::move(guard.error()));
      if (auto done = deflateAll(s, prefix, Z_SYNC_FLUSH, out); !done) return Fail(done.error());
      return SplicedPrefix(coding, std::move(out), crc32Of(prefix), prefix.size());
    }
    case Coding::kBrotli: {
      // A flush ends the last meta-block and pads to a byte boundary.
      auto s = startBrotli(prefix.size());
      if (!s) return Fail(std::move(s.error()));
      if (auto done = brotliAll(s->get(), prefix, BROTLI_OPERATION_FLUSH, out); !done) {
        return Fail(done.error());
      }
      // Even with no prefix the flush writes the stream header, which the tail needs.
      if (out.empty()) return Fail("br: encoder wrote no stream header");
      return SplicedPrefix(coding, std::move(out), 0, prefix.size());
    }
  }
  return Fail("unknown content coding");
}

std::string SplicedPrefix::Finish(std::string_view tail) const {
  std::string out;
  switch (coding_) {
    case Coding::kIdentity:
      out.reserve(compressed_.size() + tail.size());
      out.append(compressed_).append(tail);
      break;
    case Coding::kGzip: {
      const size_t blocks = tail.size() / kStoredBlockMax + 1;
      out.reserve(compressed_.size() + tail.size() + 5 * blocks + 8);
      out.append(compressed_);
      // Stored blocks: a header byte with BFINAL and BTYPE=00 (the rest of the byte is
      // padding), LEN and its complement NLEN, then the bytes. The last one is final.
      size_t pos = 0;
      for (;;) {
        const size_t n = std::min(tail.size() - pos, kStoredBlockMax);
        const bool last = pos + n == tail.size();
        out.push_back(last ? 1 : 0);
        appendLe(out, n, 2);
        appendLe(out, ~n & 0xffff, 2);
        out.append(tail.substr(pos, n));
        pos += n;
        if (last) break;
      }
      const uLong crc = crc32_combine(crc_, crc32Of(tail), static_cast<z_off_t>(tail.size()));
      appendLe(out, crc, 4);
      appendLe(out, (length_ + tail.size()) & 0xffffffff, 4);
      break;
    }
    case Coding::kBrotli: {
      const size_t blocks = (tail.size() + kMetaBlockMax - 1) / kMetaBlockMax;
      out.reserve(compressed_.size() + tail.size() + 3 * blocks + 1);
      out.append(compressed_);
      // Uncompressed meta-blocks of at most 2^16 bytes: ISLAST=0 (bit 0), MNIBBLES=4
      // (bits 1-2 = 00), MLEN-1 (bits 3-18), ISUNCOMPRESSED=1 (bit 19), zero padding to
      // the byte boundary, then the bytes.
      for (size_t pos = 0; pos < tail.size(); pos += kMetaBlockMax) {
        const size_t n = std::min(tail.size() - pos, kMetaBlockMax);
        appendLe(out, ((n - 1) << 3) | (uint64_t{1} << 19), 3);
        out.append(tail.substr(pos, n));
      }
      out.push_back(kBrotliLastEmptyMetaBlock);
      break;
    }
  }
  return out;
}

}  // namespace serverkit::http
