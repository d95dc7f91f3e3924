#include "serverkit/auth/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>

#include "serverkit/auth/salt.h"
#include "serverkit/json/member.h"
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

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

EVP_MAC* hmacAlgorithm() {
  // Fetched once and kept for the life of the process.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// What each keyed context in ThreadMacs is keyed with.
enum MacSlot : size_t { kSaltSha256, kSaltSha384, kSaltSha512, kMarkKey, kMacSlots };

// HMAC contexts keyed once and reused, one set per thread. Keying costs about as much
// as the MAC of a whole token, so it happens once per thread and salt rather than once
// per call; each call only resets the keyed state. A changed salt rekeys them all.
struct ThreadMacs {
  uint64_t generation = 0;  // the salt generation the contexts are keyed for
  std::array<MacCtx, kMacSlots> ctx;
};

ThreadMacs& threadMacs() {
  thread_local ThreadMacs macs;
  const uint64_t generation = JwtSaltGeneration();
  if (macs.generation != generation) {
    for (auto& c : macs.ctx) c.reset();
    macs.generation = generation;
  }
  return macs;
}

// HMAC with md over data into out (EVP_MAX_MD_SIZE bytes) with ctx, which is keyed with
// key when it is not keyed yet; the MAC's length, 0 on failure.
size_t macInto(MacCtx& ctx, const EVP_MD* md, std::string_view key, std::string_view data,
               unsigned char* out) {
  if (!ctx) {
    if (hmacAlgorithm() == nullptr) return 0;
    ctx.reset(EVP_MAC_CTX_new(hmacAlgorithm()));
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(EVP_MD_get0_name(md)), 0),
        OSSL_PARAM_construct_end()};
    // A null key would mean "keep the previous key": an empty salt still needs an
    // address.
    static const unsigned char kEmpty = 0;
    const unsigned char* k =
        key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
    if (!ctx || EVP_MAC_init(ctx.get(), k, key.size(), params) != 1) {
      ctx.reset();
      return 0;
    }
  } else if (EVP_MAC_init(ctx.get(), nullptr, 0, nullptr) != 1) {
    ctx.reset();
    return 0;
  }
  size_t len = 0;
  if (EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
          1 ||
      EVP_MAC_final(ctx.get(), out, &len, EVP_MAX_MD_SIZE) != 1) {
    ctx.reset();
    return 0;
  }
  return len;
}

// HMAC under the salt into out (EVP_MAX_MD_SIZE bytes); its length, 0 on failure.
size_t HmacInto(const EVP_MD* md, std::string_view data, unsigned char* out) {
  const MacSlot slot = md == EVP_sha256()   ? kSaltSha256
                       : md == EVP_sha384() ? kSaltSha384
                                            : kSaltSha512;
  return macInto(threadMacs().ctx[slot], md, JwtSalt(), data, out);
}

std::string Hmac(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  const size_t len = HmacInto(md, data, out);
  return std::string(reinterpret_cast<const char*>(out), len);
}

Result<std::string> RandomText(size_t length = kRandLength) {
  // 248 is the largest multiple of 62 that fits a byte; rejecting the bytes above it
  // keeps every character equally likely.
  constexpr unsigned kLimit = 256 - 256 % kRandAlphabet.size();
  std::string out;
  out.reserve(length);
  unsigned char buf[64];
  while (out.size() < length) {
    if (RAND_bytes(buf, sizeof buf) != 1) return Fail("jwt: secure random source failed");
    for (unsigned char b : buf) {
      if (b >= kLimit) continue;
      out.push_back(kRandAlphabet[b % kRandAlphabet.size()]);
      if (out.size() == length) break;
    }
  }
  return out;
}

// The administrator mark: the first kMarkRandom characters of "rand" are random, the
// rest are derived from them and the other claims.
constexpr size_t kMarkRandom = 15;
constexpr size_t kMarkLength = kRandLength - kMarkRandom;
constexpr std::string_view kMarkKeyLabel = "serverkit/auth: administrator token mark, v1";

void AppendInt64(std::string& out, int64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>(static_cast<uint64_t>(v) >> shift & 0xff));
  }
}

// The mark's key, HMAC(salt, label). Derived once per salt for the whole process; each
// thread keys its own context with a copy.
std::string markKey() {
  static std::mutex mu;
  static uint64_t derived_for = 0;
  static std::string key;
  std::lock_guard lock(mu);
  const uint64_t generation = JwtSaltGeneration();
  if (derived_for != generation) {
    key = Hmac(EVP_sha256(), kMarkKeyLabel);
    derived_for = key.empty() ? 0 : generation;
  }
  return key;
}

// HMAC-SHA-256 under the mark's key into out; its length, 0 on failure.
size_t markMacInto(std::string_view data, unsigned char* out) {
  MacCtx& ctx = threadMacs().ctx[kMarkKey];
  std::string key;
  if (!ctx) {
    key = markKey();
    if (key.empty()) return 0;
  }
  return macInto(ctx, EVP_sha256(), key, data, out);
}

// kMarkLength characters of the alphabet, a function of the salt, the claims and the
// random part. Bytes are mapped by rejection like the random part, so a marked "rand"
// looks like any other.
std::string AdminMark(const JwtClaims& c, std::string_view random_part) {
  // The first byte numbers the MAC block, for the rare mark that needs a second one.
  std::string msg(1, '\0');
  msg.reserve(64 + c.Uuid.size());
  AppendInt64(msg, static_cast<int64_t>(c.Uuid.size()));
  msg.append(c.Uuid);
  AppendInt64(msg, c.Nbf.time_since_epoch().count());
  AppendInt64(msg, c.Iat.time_since_epoch().count());
  AppendInt64(msg, c.Exp.time_since_epoch().count());
  msg.append(random_part);
  constexpr unsigned kLimit = 256 - 256 % kRandAlphabet.size();
  std::string out;
  out.reserve(kMarkLength);
  for (char block = 0; out.size() < kMarkLength; ++block) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    msg[0] = block;
    const size_t len = markMacInto(msg, mac);
    if (len == 0) return {};
    for (size_t i = 0; i < len && out.size() < kMarkLength; ++i) {
      if (mac[i] < kLimit) out.push_back(kRandAlphabet[mac[i] % kRandAlphabet.size()]);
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

Status decodeText(const boost::json::value* v, std::string& out) {
  if (v == nullptr) return {};
  if (!v->is_string()) return Fail("jwt: claim is not a string");
  out.assign(v->get_string().data(), v->get_string().size());
  return {};
}

// An absent or null instant is the zero instant.
Status decodeTime(const boost::json::value* v, JwtTime& out) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return Fail("jwt: time claim is not a string");
  auto parsed = utils::ParseRfc3339(std::string_view(v->get_string()));
  if (!parsed) return Fail(Wrap(std::move(parsed.error()), "jwt"));
  out = *parsed;
  return {};
}

Result<JwtClaims> DecodeClaims(std::string_view json) {
  // A token's claims fit the stack; the parser falls back to the heap for more.
  unsigned char arena[2048];
  unsigned char temp[512];
  boost::json::monotonic_resource mr(arena, sizeof arena);
  boost::json::stream_parser p(&mr, {}, temp, sizeof temp);
  p.reset(&mr);
  // Only the first JSON value counts; whatever follows it is not looked at.
  boost::system::error_code ec;
  p.write_some(json.data(), json.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec || !p.done()) return Fail("jwt: claims are not JSON");
  const boost::json::value v = p.release();
  JwtClaims claims;
  if (v.is_null()) return claims;
  if (!v.is_object()) return Fail("jwt: claims are not an object");
  const boost::json::object& obj = v.get_object();
  // Each claim reads the member the shared rule picks; other members, including case
  // variants that lose to an exact key, are not looked at.
  Status st = decodeText(json::FindMember(obj, "uuid"), claims.Uuid);
  if (st) st = decodeTime(json::FindMember(obj, "nbf"), claims.Nbf);
  if (st) st = decodeTime(json::FindMember(obj, "iat"), claims.Iat);
  if (st) st = decodeTime(json::FindMember(obj, "exp"), claims.Exp);
  if (st) st = decodeText(json::FindMember(obj, "rand"), claims.Rand);
  if (!st) return Fail(st.error());
  return claims;
}

}  // namespace

Status JwtClaims::Valid(JwtTime now) const {
  static const Error kInvalid("invalid jwt claims");
  if (Nbf < now && Exp > now) return {};
  return Fail(kInvalid);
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
    if ((a | b | c | d) < 0) return Fail("jwt: bad base64url character");
    const uint32_t n = static_cast<uint32_t>(a << 18 | b << 12 | c << 6 | d);
    *o++ = static_cast<char>(n >> 16);
    *o++ = static_cast<char>(n >> 8 & 0xff);
    *o++ = static_cast<char>(n & 0xff);
  }
  // Two or three characters left make one or two bytes; their spare low bits are
  // ignored.
  if (const size_t rest = text.size() - i; rest != 0) {
    const int32_t a = value(i), b = value(i + 1), c = rest == 3 ? value(i + 2) : 0;
    if ((a | b | c) < 0) return Fail("jwt: bad base64url character");
    const uint32_t n = static_cast<uint32_t>(a << 18 | b << 12 | c << 6);
    *o++ = static_cast<char>(n >> 16);
    if (rest == 3) *o++ = static_cast<char>(n >> 8 & 0xff);
  }
  return out;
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

Result<JwtToken> NewAdminJwt(std::string_view subject, std::chrono::nanoseconds lifetime,
                             JwtTime now) {
  auto random_part = RandomText(kMarkRandom);
  if (!random_part) return Fail(random_part.error());
  auto token = NewJwt(subject, lifetime, now);
  if (!token) return token;
  JwtClaims claims = token->Claims();
  const std::string mark = AdminMark(claims, *random_part);
  if (mark.size() != kMarkLength) return Fail("jwt: cannot compute the administrator mark");
  claims.Rand = *random_part + mark;
  return JwtToken(token->Header(), std::move(claims), token->Algorithm());
}

Result<JwtToken> NewAdminJwt(std::string_view subject, std::chrono::nanoseconds lifetime) {
  return NewAdminJwt(subject, lifetime, std::chrono::system_clock::now());
}

bool HasAdminMark(const JwtClaims& claims) {
  if (claims.Rand.size() != kRandLength) return false;
  const std::string_view rand = claims.Rand;
  const std::string mark = AdminMark(claims, rand.substr(0, kMarkRandom));
  return mark.size() == kMarkLength &&
         CRYPTO_memcmp(mark.data(), rand.data() + kMarkRandom, kMarkLength) == 0;
}

namespace {

std::atomic<void (*)()> verificationHook{nullptr};

// Everything ParseJwt checks, the time window only when now is given. The header is
// parsed into an arena on the stack and copied out only when header_out asks for it.
Result<JwtClaims> checkToken(std::string_view text, const JwtTime* now,
                             boost::json::object* header_out, std::string* alg_out) {
  if (auto hook = verificationHook.load(std::memory_order_relaxed)) hook();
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
  unsigned char arena[1024];
  boost::json::monotonic_resource mr(arena, sizeof arena);
  boost::system::error_code ec;
  boost::json::value header = boost::json::parse(*header_json, ec, &mr);
  if (ec || !header.is_object()) return Fail("jwt: header is not a JSON object");

  auto claims_json = Base64UrlDecode(claims_seg);
  if (!claims_json) return Fail(claims_json.error());
  auto claims = DecodeClaims(*claims_json);
  if (!claims) return Fail(claims.error());

  const boost::json::value* alg_value = header.get_object().if_contains("alg");
  if (alg_value == nullptr || !alg_value->is_string()) return Fail("jwt: no algorithm");
  const std::string_view alg = alg_value->get_string();
  if (std::find(kKnownAlgs.begin(), kKnownAlgs.end(), alg) == kKnownAlgs.end()) {
    return Fail("jwt: unknown algorithm");
  }
  const EVP_MD* md = HmacDigest(alg);
  if (md == nullptr) return Fail("jwt: key is of the wrong type for " + std::string(alg));

  if (now != nullptr) {
    if (auto st = claims->Valid(*now); !st) return Fail(st.error());
  }

  auto sig = Base64UrlDecode(sig_seg);
  if (!sig) return Fail(sig.error());
  unsigned char expected[EVP_MAX_MD_SIZE];
  const size_t len = HmacInto(md, text.substr(0, dot2), expected);
  if (len == 0 || len != sig->size() || CRYPTO_memcmp(expected, sig->data(), len) != 0) {
    return Fail("jwt: signature is invalid");
  }
  if (header_out != nullptr) *header_out = boost::json::object(header.get_object(), {});
  if (alg_out != nullptr) *alg_out = std::string(alg);
  return claims;
}

}  // namespace

Result<JwtToken> ParseJwt(std::string_view text, JwtTime now) {
  boost::json::object header;
  std::string alg;
  auto claims = checkToken(text, &now, &header, &alg);
  if (!claims) return Fail(claims.error());
  return JwtToken(std::move(header), std::move(*claims), std::move(alg));
}

Result<JwtToken> ParseJwt(std::string_view text) {
  return ParseJwt(text, std::chrono::system_clock::now());
}

Result<JwtClaims> VerifyJwtSignature(std::string_view text) {
  return checkToken(text, nullptr, nullptr, nullptr);
}

void SetVerificationHookForTest(void (*hook)()) {
  verificationHook.store(hook, std::memory_order_relaxed);
}

std::pair<std::string, bool> VerifyJwt(std::string_view text, JwtTime now) {
  auto claims = checkToken(text, &now, nullptr, nullptr);
  if (!claims) return {"", false};
  return {std::move(claims->Uuid), true};
}

std::pair<std::string, bool> VerifyJwt(std::string_view text) {
  return VerifyJwt(text, std::chrono::system_clock::now());
}

}  // namespace serverkit::auth
