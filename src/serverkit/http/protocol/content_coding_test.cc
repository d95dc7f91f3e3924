/*
 * Checks how an Accept-Encoding value picks a coding, which media types count as compressible, and
 * that encoded bodies decode to the bytes they came from. Negotiation runs through a table of
 * header values. The encoders are judged by round trips through testing::Decode and by size bounds
 * rather than by exact output, so a zlib or Brotli release that compresses differently need not
 * break the tests. jsonListing and randomBytes supply repeatable inputs, one highly compressible
 * and one not.
 */
#include "serverkit/http/protocol/content_coding.h"

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serverkit/testing/content_decode.h"

namespace serverkit::http {
namespace {

TEST(ContentCoding, NegotiatesByWeightThenBrGzipIdentity) {
  // Weights are compared in thousandths: "gzip;q=1.0, br;q=0.999" is 1000 against 999, so gzip
  // wins although br would take a tie. In "br;q=0.5, *" the unnamed gzip takes 1000 from "*" and
  // beats br's 500. "gzip;q=1." passes because a point with no digits after it adds nothing to the
  // 1000.
  struct Case {
    std::string header;
    Coding want;
  } cases[] = {
      {"", Coding::kIdentity},
      {"gzip", Coding::kGzip},
      {"br", Coding::kBrotli},
      {"gzip, deflate, br", Coding::kBrotli},
      {"gzip;q=0.5, br;q=0.8", Coding::kBrotli},
      {"gzip;q=0.8, br;q=0.5", Coding::kGzip},
      {"gzip;q=1.0, br;q=0.999", Coding::kGzip},
      {"br;q=0.3, gzip;q=0.3, identity;q=0.3", Coding::kBrotli},
      {"identity;q=0.5, gzip;q=0.5", Coding::kGzip},
      {"identity, gzip;q=0.5", Coding::kIdentity},
      {"gzip;q=0.001", Coding::kGzip},  // unnamed identity ranks below any accepted coding
      // "*" covers what is not named, identity included.
      {"*", Coding::kBrotli},
      {"br;q=0, *", Coding::kGzip},
      {"br;q=0.5, *", Coding::kGzip},
      {"*;q=0.5, identity", Coding::kIdentity},
      {"gzip;q=0.2, *;q=0", Coding::kGzip},
      // Nothing acceptable still gets an answer, unencoded.
      {"*;q=0", Coding::kIdentity},
      {"identity;q=0", Coding::kIdentity},
      {"identity;q=0, gzip;q=0", Coding::kIdentity},
      {"br;q=0, gzip;q=0", Coding::kIdentity},
      // Names and the weight's q are compared without regard to case; x-gzip is gzip.
      {"GZIP", Coding::kGzip},
      {"Br;Q=0.4, gzip;q=0.3", Coding::kBrotli},
      {"X-GZIP", Coding::kGzip},
      {"x-gzip;q=0.5, br;q=0.4", Coding::kGzip},
      // Unknown codings and other parameters are ignored.
      {"deflate", Coding::kIdentity},
      {"deflate, compress, zstd", Coding::kIdentity},
      {"gzip;level=1;q=0.2, br;q=0.1", Coding::kGzip},
      {"g zip", Coding::kIdentity},
      // Malformed weights drop their entry only.
      {"gzip;q=1.001", Coding::kIdentity},
      {"gzip;q=2", Coding::kIdentity},
      {"gzip;q=abc", Coding::kIdentity},
      {"gzip;q=0.1234", Coding::kIdentity},
      {"gzip;q=", Coding::kIdentity},
      {"gzip;q", Coding::kIdentity},
      {"gzip;q=-0.5", Coding::kIdentity},
      {"gzip;q=.5", Coding::kIdentity},
      {"gzip;q=1.", Coding::kGzip},
      {"br;q=2, gzip", Coding::kGzip},
      {"br;q=abc, br;q=0.5, gzip;q=0.4", Coding::kBrotli},
      // The first well-formed entry of a coding counts.
      {"gzip;q=0, gzip", Coding::kIdentity},
      {"br;q=0.9, br;q=0, gzip;q=0.5", Coding::kBrotli},
      // Blanks anywhere around tokens, including around "=", and empty elements.
      {"  br ; q = 0.9 ", Coding::kBrotli},
      {"\tgzip\t;\tq=0.7\t,br;q=0.6", Coding::kGzip},
      {",,gzip,,", Coding::kGzip},
      {" , ;q=0.5, gzip", Coding::kGzip},
  };
  for (const auto& c : cases) {
    // Comparing names instead of enum values makes a failure print "gzip" or "br"; the brackets
    // show blanks at the ends of the header.
    EXPECT_EQ(CodingName(NegotiateCoding(c.header)), CodingName(c.want)) << "[" << c.header << "]";
  }
}

TEST(ContentCoding, NegotiatesVeryLongHeaders) {
  std::string many;
  // 20000 entries of 15 characters make 300,000 bytes to skip. The br entry at the end must still
  // be found, and its weight of 100 beats the 1 that unnamed identity gets.
  for (int i = 0; i < 20000; ++i) many += "deflate;q=0.5, ";
  EXPECT_EQ(NegotiateCoding(many + "br;q=0.1"), Coding::kBrotli);
  EXPECT_EQ(NegotiateCoding(std::string(1 << 20, 'a')), Coding::kIdentity);
  // Each extra ";" is an empty parameter. None is a weight, so gzip keeps its full 1000.
  EXPECT_EQ(NegotiateCoding("gzip;" + std::string(1 << 20, ';')), Coding::kGzip);
}

TEST(ContentCoding, NamesCodingsAsContentEncodingDoes) {
  EXPECT_EQ(CodingName(Coding::kIdentity), "");
  EXPECT_EQ(CodingName(Coding::kGzip), "gzip");
  EXPECT_EQ(CodingName(Coding::kBrotli), "br");
}

TEST(ContentCoding, CompressibleByMediaType) {
  const char* yes[] = {
      "application/json",
      "application/json; charset=utf-8",
      "Application/JSON",
      "application/problem+json",
      "text/html;charset=utf-8",
      " text/html ",
      "text/css",
      "text/javascript",
      "application/javascript",
      "image/svg+xml",
  };
  // Near misses: "+json" has no slash, "application/+json" has nothing between the slash and the
  // suffix, and the last one names JSON only in a parameter, which is cut off before comparing.
  const char* no[] = {
      "",
      "image/png",
      "application/octet-stream",
      "application/jsonx",
      "+json",
      "application/+json",
      "text/html-x",
      "image/svg",
      "text/plain; x=application/json",
  };
  for (const char* t : yes) EXPECT_TRUE(Compressible(t)) << t;
  for (const char* t : no) EXPECT_FALSE(Compressible(t)) << t;
}

std::string randomBytes(size_t n, unsigned seed) {
  // The standard fixes the output of mt19937, so a seed gives the same bytes on every run and
  // platform.
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// About `bytes` of a directory listing in JSON, left open before a visit counter as
// the prefix of a spliced answer is.
std::string jsonListing(size_t bytes) {
  std::string out = R"({"code":0,"data":[)";
  for (int i = 0; out.size() < bytes; ++i) {
    // The remainders vary the fields without randomness and keep them well formed: days run from
    // 10 to 27 and minutes from 10 to 59, always two digits. Sizes jump about, such as 13 * 7919 %
    // 100000 = 2947 for entry 13.
    out += R"({"name":"Document )" + std::to_string(i) + R"(.md","path":"/Attacks/Section )" +
           std::to_string(i % 37) + "/Document " + std::to_string(i) +
           R"(.md","isDir":false,"size":)" + std::to_string(i * 7919 % 100000) +
           R"(,"modTime":"2024-03-)" + std::to_string(10 + i % 18) +
           "T12:" + std::to_string(10 + i % 50) + R"(:00Z"},)";
  }
  // Turns the comma after the last entry into the array's closing bracket. This needs at least one
  // entry; with none it would overwrite the opening "[".
  out.back() = ']';
  return out + ",\"visits\":";
}

// Identity is left out because the tests that use this list also demand that the output shrinks.
const Coding kCompressing[] = {Coding::kGzip, Coding::kBrotli};

TEST(ContentCoding, EncodedBodiesDecodeToTheData) {
  const std::string json = jsonListing(400'000);
  // The empty input must still give a complete stream, and the random megabyte covers data that
  // cannot shrink.
  const std::string inputs[] = {"", "x", json, randomBytes(1 << 20, 1)};
  for (Coding coding : kCompressing) {
    for (const std::string& in : inputs) {
      auto encoded = Encode(coding, in);
      ASSERT_TRUE(encoded) << encoded.error().Text();
      EXPECT_EQ(testing::Decode(coding, *encoded), in) << CodingName(coding) << " of " << in.size();
    }
    // Compression took place, at a useful level.
    EXPECT_LT(Encode(coding, json)->size(), json.size() / 8) << CodingName(coding);
    // Content kept once compressed: small pieces at Brotli's best, no larger than usual.
    const std::string piece = json.substr(0, 12'000);
    // At 12,000 bytes the piece is under the 64 KiB limit for kept content, so Brotli goes from
    // quality 5 to 11.
    auto kept = Encode(coding, piece, true);
    ASSERT_TRUE(kept);
    EXPECT_EQ(testing::Decode(coding, *kept), piece);
    // Not strictly less: gzip takes no notice of kept, so its two sizes are equal.
    EXPECT_LE(kept->size(), Encode(coding, piece)->size()) << CodingName(coding);
  }
  EXPECT_EQ(Encode(Coding::kIdentity, json), json);
}

TEST(ContentCoding, SplicedTailsDecodeToPrefixAndTail) {
  // With an empty prefix the compressed part is little more than a stream header, which the tail
  // must still be able to follow.
  const std::string prefixes[] = {"", "{", jsonListing(400'000)};
  // Tails around the 64 KiB limits of a stored deflate block and of a four-nibble
  // Brotli meta-block.
  const std::string random = randomBytes(70'000, 2);
  std::vector<std::string> tails = {"", "7", "12345}"};
  // 65535 bytes fill one stored deflate block; 65536 need a second one of 1 byte but still fit one
  // Brotli meta-block; 65537 split in both, as 65535 + 2 and 65536 + 1.
  for (size_t n : {65535, 65536, 65537, 70000}) tails.push_back(random.substr(0, n));
  for (Coding coding : {Coding::kIdentity, Coding::kGzip, Coding::kBrotli}) {
    for (const std::string& prefix : prefixes) {
      auto spliced = SplicedPrefix::Make(coding, prefix);
      ASSERT_TRUE(spliced) << spliced.error().Text();
      for (const std::string& tail : tails) {
        EXPECT_EQ(testing::Decode(coding, spliced->Finish(tail)), prefix + tail)
            << CodingName(coding) << ": " << prefix.size() << " + " << tail.size();
      }
    }
  }
}

TEST(ContentCoding, SplicedPrefixIsCompressedOnceAndReused) {
  const std::string prefix = jsonListing(400'000);
  for (Coding coding : kCompressing) {
    auto spliced = SplicedPrefix::Make(coding, prefix);
    ASSERT_TRUE(spliced) << spliced.error().Text();
    EXPECT_LT(spliced->CompressedSize(), prefix.size() / 8);
    // Finish only appends: a stored block and the trailer, or the final meta-block.
    const size_t closing = coding == Coding::kGzip ? 5 + 8 : 1;
    // An empty tail still costs gzip one stored block of 5 bytes, as the stream needs a final
    // block, then 4 bytes of CRC and 4 of length: 13 in all. Brotli adds its single closing byte.
    EXPECT_EQ(spliced->Finish("").size(), spliced->CompressedSize() + closing);

    const std::string first = spliced->Finish("41}");
    EXPECT_EQ(testing::Decode(coding, spliced->Finish("1000000}")), prefix + "1000000}");
    EXPECT_EQ(testing::Decode(coding, first), prefix + "41}");
    // Finishing with another tail in between must leave the prefix untouched, so the same tail
    // gives identical bytes again.
    EXPECT_EQ(spliced->Finish("41}"), first);
  }
}

}  // namespace
}  // namespace serverkit::http
