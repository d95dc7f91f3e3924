#include "serverkit/auth/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>

#include "serverkit/auth/salt.h"
#include "serverkit/json/writer.h"
#include "serverkit/utils/rfc3339.h"

namespace serverkit::auth {

namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";
constexpr std::string_view kB64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kRandAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kRandLength = 31;

// Names a peer may put in "alg"; only the HMAC ones can verify with a byte key.
constexpr std::array<std::string_view, 14> kKnownAlgs = {
    "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "PS256",
    "PS384", "PS512", "ES256", "ES384", "ES512", "EdDSA", "none"};

const EVP_MD* HmacDigest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

std::string Hmac(const EVP_MD* md, std::string_view data) {
  const std::string& key = JwtSalt();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty key still has to yield a MAC, and HMAC() treats a null key pointer as
  // "reuse the previous key", so hand it a valid address in every case.
  static const unsigned char kEmpty = 0;
  const void* key_ptr = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (HMAC(md, key_ptr, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
           &len) == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

Result<std::string> RandomText() {
  // 248 is the largest multiple of 62 that fits a byte; rejecting the bytes above it
  // keeps every character equally likely.
  constexpr unsigned kLimit = 256 - 256 % kRandAlphabet.size();
  std::string out;
  out.reserve(kRandLength);
  unsigned char buf[64];
  while (out.size() < kRandLength) {
    if (RAND_bytes(buf, sizeof buf) != 1) return Fail("jwt: secure random source failed");
    for (unsigned char b : buf) {
      if (b >= kLimit) continue;
      out.push_back(kRandAlphabet[b % kRandAlphabet.size()]);
      if (out.size() == kRandLength) break;
    }
  }
  return out;
}

std::string ClaimsJson(const JwtClaims& c) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("uuid").String(c.Uuid);
  w.Key("nbf").String(utils::FormatRfc3339Nano(c.Nbf));
  w.Key("iat").String(utils::FormatRfc3339Nano(c.Iat));
  w.Key("exp").String(utils::FormatRfc3339Nano(c.Exp));
  w.Key("rand").String(c.Rand);
  w.EndObject();
  return out;
}

std::string HeaderJson(const boost::json::object& header) {
  // Members in key order, so a fresh token's header is {"alg":"HS256","typ":"JWT"}.
  std::vector<const boost::json::key_value_pair*> members;
  for (const auto& kv : header) members.push_back(&kv);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  for (const auto* kv : members) {
    w.Key(std::string_view(kv->key()));
    if (kv->value().is_string()) {
      w.String(std::string_view(kv->value().get_string()));
    } else {
      w.Raw(boost::json::serialize(kv->value()));
    }
  }
  w.EndObject();
  return out;
}

bool EqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char ch) { return (ch >= 'A' && ch <= 'Z') ? char(ch - 'A' + 'a') : ch; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

enum class ClaimField { kNone, kUuid, kNbf, kIat, kExp, kRand };

ClaimField FieldFor(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, ClaimField>, 5> kFields = {{
      {"uuid", ClaimField::kUuid},
      {"nbf", ClaimField::kNbf},
      {"iat", ClaimField::kIat},
      {"exp", ClaimField::kExp},
      {"rand", ClaimField::kRand},
  }};
  for (const auto& [name, field] : kFields) {
    if (key == name) return field;
  }
  for (const auto& [name, field] : kFields) {
    if (EqualsFold(key, name)) return field;
  }
  return ClaimField::kNone;
}

Result<JwtClaims> DecodeClaims(std::string_view json) {
  // Only the first JSON value counts; whatever follows it is not looked at.
  boost::json::stream_parser p;
  boost::system::error_code ec;
  p.write_some(json.data(), json.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec || !p.done()) return Fail("jwt: claims are not JSON");
  const boost::json::value v = p.release();
  JwtClaims claims;
  if (v.is_null()) return claims;
  if (!v.is_object()) return Fail("jwt: claims are not an object");
  for (const auto& kv : v.get_object()) {
    const ClaimField field = FieldFor(std::string_view(kv.key()));
    const boost::json::value& val = kv.value();
    switch (field) {
      case ClaimField::kNone:
        break;
      case ClaimField::kUuid:
      case ClaimField::kRand: {
        if (!val.is_string()) return Fail("jwt: claim is not a string");
        (field == ClaimField::kUuid ? claims.Uuid : claims.Rand) = std::string(val.get_string());
        break;
      }
      case ClaimField::kNbf:
      case ClaimField::kIat:
      case ClaimField::kExp: {
        JwtTime t = kZeroJwtTime;
        if (val.is_string()) {
          auto parsed = ParseRfc3339(std::string_view(val.get_string()));
          if (!parsed) return Fail(parsed.error());
          t = *parsed;
        } else if (!val.is_null()) {
          return Fail("jwt: time claim is not a string");
        }
        (field == ClaimField::kNbf   ? claims.Nbf
         : field == ClaimField::kIat ? claims.Iat
                                     : claims.Exp) = t;
        break;
      }
    }
  }
  return claims;
}

// Reads exactly n digits at s[pos].
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

const Error& InvalidJwtClaims() {
  static const Error kErr("invalid jwt claims");
  return kErr;
}

Status JwtClaims::Valid(JwtTime now) const {
  if (Nbf < now && Exp > now) return {};
  return Fail(InvalidJwtClaims());
}

std::string Base64UrlEncode(std::string_view data) {
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kB64Alphabet[(n >> shift) & 63]);
  }
  const size_t rest = data.size() - i;
  if (rest == 1) {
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
  if (text.size() % 4 == 1) return Fail("jwt: bad base64url length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    const size_t v = kB64Alphabet.find(ch);
    if (v == std::string_view::npos) return Fail("jwt: bad base64url character");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

Result<JwtTime> ParseRfc3339(std::string_view s) {
  using namespace std::chrono;
  auto bad = [] { return Fail("jwt: bad RFC 3339 time"); };
  int y, mo, d, h, mi, sec;
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, sec)) {
    return bad();
  }
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past nanoseconds are dropped, not rounded.
      if (pos - start < 9) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (s[pos] == '-' ? -1 : 1) * (int64_t{oh} * 3600 + om * 60);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();

  const int64_t secs = static_cast<int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400 +
                       h * 3600 + mi * 60 + sec - offset;
  // Instants past what the clock can hold keep their order by sticking to its ends.
  constexpr int64_t kMaxSecs = std::numeric_limits<JwtTime::rep>::max() / 1'000'000'000 - 1;
  if (secs <= -kMaxSecs) return JwtTime::min();
  if (secs >= kMaxSecs) return JwtTime::max();
  return JwtTime(duration_cast<JwtTime::duration>(seconds(secs) + nanoseconds(nanos)));
}

std::string JwtToken::String() const {
  const std::string signing_input =
      Base64UrlEncode(HeaderJson(header_)) + "." + Base64UrlEncode(ClaimsJson(claims_));
  const EVP_MD* md = HmacDigest(alg_);
  const std::string sig = md == nullptr ? std::string() : Hmac(md, signing_input);
  return signing_input + "." + Base64UrlEncode(sig);
}

Result<JwtToken> NewJwt(std::string_view subject, std::chrono::nanoseconds lifetime, JwtTime now) {
  auto rand = RandomText();
  if (!rand) return Fail(rand.error());
  JwtClaims claims;
  claims.Uuid = std::string(subject);
  claims.Nbf = now;
  claims.Iat = now;
  claims.Exp = now + std::chrono::duration_cast<JwtTime::duration>(lifetime);
  claims.Rand = std::move(*rand);
  boost::json::object header;
  header["typ"] = "JWT";
  header["alg"] = "HS256";
  return JwtToken(std::move(header), std::move(claims), "HS256");
}

Result<JwtToken> NewJwt(std::string_view subject, std::chrono::nanoseconds lifetime) {
  return NewJwt(subject, lifetime, std::chrono::system_clock::now());
}

Result<JwtToken> ParseJwt(std::string_view text, JwtTime now) {
  if (text.starts_with(kBearerPrefix)) text.remove_prefix(kBearerPrefix.size());

  const size_t dot1 = text.find('.');
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || text.find('.', dot2 + 1) != std::string_view::npos) {
    return Fail("jwt: token must have three segments");
  }
  const std::string_view header_seg = text.substr(0, dot1);
  const std::string_view claims_seg = text.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view sig_seg = text.substr(dot2 + 1);

  auto header_json = Base64UrlDecode(header_seg);
  if (!header_json) return Fail(header_json.error());
  boost::system::error_code ec;
  boost::json::value header = boost::json::parse(*header_json, ec);
  if (ec || !header.is_object()) return Fail("jwt: header is not a JSON object");

  auto claims_json = Base64UrlDecode(claims_seg);
  if (!claims_json) return Fail(claims_json.error());
  auto claims = DecodeClaims(*claims_json);
  if (!claims) return Fail(claims.error());

  const boost::json::value* alg_value = header.get_object().if_contains("alg");
  if (alg_value == nullptr || !alg_value->is_string()) return Fail("jwt: no algorithm");
  const std::string alg(alg_value->get_string());
  if (std::find(kKnownAlgs.begin(), kKnownAlgs.end(), alg) == kKnownAlgs.end()) {
    return Fail("jwt: unknown algorithm");
  }
  const EVP_MD* md = HmacDigest(alg);
  if (md == nullptr) return Fail("jwt: key is of the wrong type for " + alg);

  if (auto st = claims->Valid(now); !st) return Fail(st.error());

  auto sig = Base64UrlDecode(sig_seg);
  if (!sig) return Fail(sig.error());
  const std::string expected = Hmac(md, text.substr(0, dot2));
  if (expected.empty() || expected.size() != sig->size() ||
      CRYPTO_memcmp(expected.data(), sig->data(), expected.size()) != 0) {
    return Fail("jwt: signature is invalid");
  }

  JwtToken token(std::move(header.get_object()), std::move(*claims), alg);
  token.raw_ = std::string(text);
  token.signature_ = std::string(sig_seg);
  return token;
}

Result<JwtToken> ParseJwt(std::string_view text) {
  return ParseJwt(text, std::chrono::system_clock::now());
}

std::pair<std::string, bool> VerifyJwt(std::string_view text, JwtTime now) {
  auto token = ParseJwt(text, now);
  if (!token || !token->Valid(now)) return {"", false};
  return {token->Claims().Uuid, true};
}

std::pair<std::string, bool> VerifyJwt(std::string_view text) {
  return VerifyJwt(text, std::chrono::system_clock::now());
}

}  // namespace serverkit::auth
