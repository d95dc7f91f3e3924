/*
 * Converts bytes to unpadded URL-safe base64 and back, three bytes to four characters at a time.
 * One alphabet string serves both directions: the encoder indexes it with six-bit values, and the
 * decoder inverts it at compile time into a table that holds -1 for every other byte. Input the
 * decoder refuses yields an error and no partial bytes.
 */
#include "serverkit/auth/base64url.h"

#include <array>
#include <cstdint>

namespace serverkit::auth {

namespace {

constexpr std::string_view kB64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

std::string Base64UrlEncode(std::string_view data) {
  std::string out;
  // The exact length, rounded up: 1 byte gives (4 + 2) / 3 = 2 characters, 2 give 3 and 3 give 4.
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  // Goes through unsigned char because a signed char of 0xff would widen to all ones and overwrite
  // its neighbours in n.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kB64Alphabet[(n >> shift) & 63]);
  }
  const size_t rest = data.size() - i;
  if (rest == 1) {
    // Zero bits fill up the second character: "f" (0x66) splits into 25 and 32, giving "Zg".
    const uint32_t n = byte(i) << 16;
    out.push_back(kB64Alphabet[(n >> 18) & 63]);
    out.push_back(kB64Alphabet[(n >> 12) & 63]);
  } else if (rest == 2) {
    const uint32_t n = byte(i) << 16 | byte(i + 1) << 8;
    out.push_back(kB64Alphabet[(n >> 18) & 63]);
    out.push_back(kB64Alphabet[(n >> 12) & 63]);
    out.push_back(kB64Alphabet[(n >> 6) & 63]);
  }
  return out;
}

Result<std::string> Base64UrlDecode(std::string_view text) {
  // One leftover character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return Fail("jwt: bad base64url length");
  static constexpr auto kValue = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (size_t i = 0; i < kB64Alphabet.size(); ++i) {
      t[static_cast<unsigned char>(kB64Alphabet[i])] = static_cast<int8_t>(i);
    }
    return t;
  }();
  // Every request's token passes here three times: whole groups of four characters go
  // straight into the sized result, one check for bad characters per group.
  std::string out(text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1), '\0');
  char* o = out.data();
  auto value = [&](size_t i) {
    return static_cast<int32_t>(kValue[static_cast<unsigned char>(text[i])]);
  };
  size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    const int32_t a = value(i), b = value(i + 1), c = value(i + 2), d = value(i + 3);
    // -1 has the sign bit set, so the OR is negative as soon as one value is.
    if ((a | b | c | d) < 0) return Fail("jwt: bad base64url character");
    const uint32_t n = static_cast<uint32_t>(a << 18 | b << 12 | c << 6 | d);
    *o++ = static_cast<char>(n >> 16);
    *o++ = static_cast<char>(n >> 8 & 0xff);
    *o++ = static_cast<char>(n & 0xff);
  }
  // Two or three characters left make one or two bytes; their spare low bits are
  // ignored.
  if (const size_t rest = text.size() - i; rest != 0) {
    // With two characters left, c is 0 so that it neither fails the check nor adds bits.
    const int32_t a = value(i), b = value(i + 1), c = rest == 3 ? value(i + 2) : 0;
    if ((a | b | c) < 0) return Fail("jwt: bad base64url character");
    const uint32_t n = static_cast<uint32_t>(a << 18 | b << 12 | c << 6);
    *o++ = static_cast<char>(n >> 16);
    if (rest == 3) *o++ = static_cast<char>(n >> 8 & 0xff);
  }
  return out;
}

}  // namespace serverkit::auth
