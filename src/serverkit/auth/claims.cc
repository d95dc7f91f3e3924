#include "serverkit/auth/claims.h"

#include <openssl/rand.h>

#include <algorithm>
#include <vector>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>

#include "serverkit/json/member.h"
#include "serverkit/json/writer.h"
#include "serverkit/utils/rfc3339.h"

namespace serverkit::auth {

namespace {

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

}  // namespace

Result<std::string> RandomText(size_t length) {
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

Status JwtClaims::Valid(JwtTime now) const {
  static const Error kInvalid("invalid jwt claims");
  if (Nbf < now && Exp > now) return {};
  return Fail(kInvalid);
}

}  // namespace serverkit::auth
