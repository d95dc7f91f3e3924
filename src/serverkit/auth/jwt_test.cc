/*
 * Checks token issue, the exact text form, the administrator mark and the acceptance rules under a
 * known salt and time zone. NewJwt and NewAdminJwt supply tokens for the normal path, while
 * HandMade supplies headers, claims and signatures that issuing would not produce. HandMade signs
 * through OpenSSL's one-shot HMAC instead of the salt code, so a mistake common to signing and
 * checking would show. The salt is shared by the whole process, so the fixture sets it before each
 * test and resets it afterwards.
 */
#include "serverkit/auth/jwt.h"

#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>

#include "serverkit/auth/base64url.h"
#include "serverkit/auth/salt.h"
#include "serverkit/testing/time_zone.h"

namespace serverkit::auth {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// NewJwt adds "typ" before "alg" and HeaderJson sorts them, so a fresh token starts with this one
// text.
constexpr std::string_view kHs256Header = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";

// Central European time with its daylight-saving switch, spelled out so the test does
// not depend on the zone database of the machine.
class JwtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetJwtSaltForTest();
    ::testing::internal::CaptureStdout();  // SetJwtSalt logs
    // HandMade signs with this same value by default; changing one without the other makes its
    // tokens fail.
    SetJwtSalt("s3cret");
    ::testing::internal::GetCapturedStdout();
  }
  void TearDown() override { ResetJwtSaltForTest(); }

  // Built before SetUp and destroyed after TearDown, so the zone holds for the whole test; the
  // expected texts depend on its +01:00 and +02:00 offsets.
  testing::ScopedTimeZone zone_{testing::ScopedTimeZone::kCentralEuropeRule};
};

// 2026-03-29T00:59:59.1204Z: one second before CET switches to CEST.
const JwtTime kIssued = sys_days{2026y / March / 29} + 59min + 59s + 120400us;

std::string Sign(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  // The MAC may contain zero bytes, so its length is passed explicitly.
  return std::string(reinterpret_cast<const char*>(out), len);
}

// A token built by hand: header and claims JSON as given, signed with md under key
// (no signature when md is null).
std::string HandMade(std::string_view header, std::string_view claims,
                     const EVP_MD* md = EVP_sha256(), std::string_view key = "s3cret") {
  const std::string input = Base64UrlEncode(header) + "." + Base64UrlEncode(claims);
  // A null md still leaves the final dot, so the token has three segments and is refused for its
  // algorithm, not its shape.
  return input + "." + (md == nullptr ? "" : Base64UrlEncode(Sign(md, key, input)));
}

// The offsets count: nbf is 00:00Z and exp, 04:00 at +02:00, is 02:00Z, which puts kInside at
// 01:00Z in the middle.
const std::string kGoodClaims =
    R"({"uuid":"alice","nbf":"2026-03-29T01:00:00+01:00","iat":"2026-03-29T01:00:00+01:00",)"
    R"("exp":"2026-03-29T04:00:00+02:00","rand":"x"})";
// Inside the window of kGoodClaims.
const JwtTime kInside = sys_days{2026y / March / 29} + 1h;

TEST_F(JwtTest, StringIsTheExactSignedText) {
  // 120400us + 879600us make a full second, so Exp falls on 01:00:00Z, the very instant of the
  // switch, and is written as 03:00:00+02:00 without a fraction.
  JwtClaims claims{"u<1>", kIssued, kIssued, kIssued + 879600us, "abcdefghijklmnopqrstuvwxyz01234"};
  boost::json::object header{{"typ", "JWT"}, {"alg", "HS256"}};
  JwtToken token(header, claims, "HS256");
  // Expected text computed independently; the offset changes between nbf and exp and
  // the fraction loses its trailing zeros.
  const std::string expected =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
      "eyJ1dWlkIjoidVx1MDAzYzFcdTAwM2UiLCJuYmYiOiIyMDI2LTAzLTI5VDAxOjU5OjU5LjEyMDQrMDE6MD"
      "AiLCJpYXQiOiIyMDI2LTAzLTI5VDAxOjU5OjU5LjEyMDQrMDE6MDAiLCJleHAiOiIyMDI2LTAzLTI5VDAz"
      "OjAwOjAwKzAyOjAwIiwicmFuZCI6ImFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6MDEyMzQifQ."
      "SX1KOrevfVbkjFEYggboL1IzART6HmBrnUA8AUpmrFg";
  EXPECT_EQ(token.String(), expected);
  EXPECT_EQ(token.StringWithBearerPrefix(), "Bearer " + expected);
}

TEST_F(JwtTest, NewJwtIssuesAVerifiableUniqueToken) {
  // Same subject, lifetime and instant twice: only Rand can tell the two tokens apart.
  auto a = NewJwt("alice", 1h, kIssued);
  auto b = NewJwt("alice", 1h, kIssued);
  ASSERT_TRUE(a && b);
  const JwtClaims& c = a->Claims();
  EXPECT_EQ(c.Uuid, "alice");
  EXPECT_EQ(c.Nbf, kIssued);
  EXPECT_EQ(c.Iat, kIssued);
  EXPECT_EQ(c.Exp, kIssued + 1h);
  ASSERT_EQ(c.Rand.size(), 31u);
  for (char ch : c.Rand) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << ch;
  EXPECT_NE(c.Rand, b->Claims().Rand);
  EXPECT_NE(a->String(), b->String());

  const std::string text = a->StringWithBearerPrefix();
  ASSERT_TRUE(text.starts_with("Bearer " + std::string(kHs256Header) + "."));
  // The claims start at 7 + 36 + 1 = 44, after "Bearer ", the header and its dot, and end before
  // the last dot, hence the length rfind - 8 - 36.
  auto claims_json = Base64UrlDecode(
      text.substr(7 + kHs256Header.size() + 1, text.rfind('.') - 8 - kHs256Header.size()));
  ASSERT_TRUE(claims_json);
  // One hour of lifetime shows as two on the wall clock: 00:59:59Z is 01:59:59+01:00, and
  // 01:59:59Z is 03:59:59+02:00.
  EXPECT_EQ(*claims_json, R"({"uuid":"alice","nbf":"2026-03-29T01:59:59.1204+01:00",)"
                          R"("iat":"2026-03-29T01:59:59.1204+01:00",)"
                          R"("exp":"2026-03-29T03:59:59.1204+02:00","rand":")" +
                              c.Rand + "\"}");

  EXPECT_EQ(VerifyJwt(text, kIssued + 1ns), std::make_pair(std::string("alice"), true));
}

TEST_F(JwtTest, RandomTextCoversTheWholeAlphabet) {
  std::set<char> seen;
  // 200 tokens give 6200 characters. The chance that a given one of the 62 is never drawn is
  // (61/62)^6200, below 1e-43, so the test does not fail by bad luck.
  for (int i = 0; i < 200; ++i) {
    auto t = NewJwt("", 1s);
    ASSERT_TRUE(t);
    seen.insert(t->Claims().Rand.begin(), t->Claims().Rand.end());
  }
  EXPECT_EQ(seen.size(), 62u);
}

TEST_F(JwtTest, AdministratorMarkIsBoundToTheClaimsAndTheSalt) {
  const auto now = system_clock::now();
  auto admin = NewAdminJwt("admin", 24h, now);
  ASSERT_TRUE(admin);
  const JwtClaims& c = admin->Claims();
  // Length and alphabet are those of an ordinary "rand"; telling the mark apart takes the key
  // derived from the salt.
  EXPECT_EQ(c.Rand.size(), 31u);
  EXPECT_EQ(
      c.Rand.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
      std::string::npos);
  EXPECT_TRUE(HasAdminMark(c));
  // The mark survives the text form: what a guard parses is marked too.
  auto parsed = ParseJwt(admin->StringWithBearerPrefix(), now + 1s);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(HasAdminMark(parsed->Claims()));
  EXPECT_NE(NewAdminJwt("admin", 24h, now)->Claims().Rand, c.Rand);

  // Subject and window equal the administrator's, so neither of them can be what confers the mark.
  auto ordinary = NewJwt("admin", 24h, now);
  EXPECT_FALSE(HasAdminMark(ordinary->Claims()));

  // Any change to a claim breaks the mark.
  std::vector<JwtClaims> changed(6, c);
  changed[0].Uuid = "admin2";
  // A single nanosecond must count, so the MAC has to cover the instants at full precision.
  changed[1].Nbf += 1ns;
  changed[2].Iat -= 1ns;
  changed[3].Exp += 1s;
  // Picks a letter other than the present one, so that the change is real whatever was drawn.
  changed[4].Rand[0] = c.Rand[0] == 'A' ? 'B' : 'A';
  changed[5].Rand.pop_back();
  for (const auto& x : changed) EXPECT_FALSE(HasAdminMark(x)) << x.Uuid << " " << x.Rand;

  // A new salt makes the mark worthless, as it does the signature.
  ResetJwtSaltForTest();
  ::testing::internal::CaptureStdout();
  SetJwtSalt("another");
  ::testing::internal::GetCapturedStdout();
  // The claims are untouched; only the key derived from the salt differs, so a context still keyed
  // for the old salt would fail this check.
  EXPECT_FALSE(HasAdminMark(c));
  // And the first salt again restores it: the mark's key follows the salt both ways.
  ResetJwtSaltForTest();
  ::testing::internal::CaptureStdout();
  SetJwtSalt("s3cret");
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(HasAdminMark(c));
}

TEST_F(JwtTest, AcceptanceRule) {
  const std::string good = HandMade(R"({"alg":"HS256","typ":"JWT"})", kGoodClaims);
  std::string padded =
      HandMade(R"({"alg":"HS256"})", R"({"uuid":"alice","exp":"2027-01-01T00:00:00Z"})");
  // The header's 15 bytes encode to 20 characters; the "=" makes 21, which leaves a remainder of 1
  // modulo 4 and is refused for its length.
  padded.insert(padded.find('.'), "=");
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The tampered row rewrites two characters because the last of the signature's 43 carries only
  // four bits of the MAC, and decoding ignores its other two. An absent or null nbf stands for the
  // earliest instant and passes, while an absent exp is just as early and therefore counts as
  // expired.
  const Case cases[] = {
      {"bare", good, true},
      {"bearer", "Bearer " + good, true},
      {"lower-case bearer", "bearer " + good, false},
      {"two spaces", "Bearer  " + good, false},
      {"two prefixes", "Bearer Bearer " + good, false},
      {"padding", padded, false},
      {"hs384", HandMade(R"({"alg":"HS384"})", kGoodClaims, EVP_sha384()), true},
      {"hs512", HandMade(R"({"alg":"HS512"})", kGoodClaims, EVP_sha512()), true},
      {"hs512 header, hs256 mac", HandMade(R"({"alg":"HS512"})", kGoodClaims), false},
      {"none", HandMade(R"({"alg":"none"})", kGoodClaims, nullptr), false},
      {"rs256", HandMade(R"({"alg":"RS256"})", kGoodClaims), false},
      {"unknown alg", HandMade(R"({"alg":"HS1"})", kGoodClaims), false},
      {"no alg", HandMade(R"({"typ":"JWT"})", kGoodClaims), false},
      {"alg not a string", HandMade(R"({"alg":256})", kGoodClaims), false},
      {"header not an object", HandMade(R"(["HS256"])", kGoodClaims), false},
      {"other salt", HandMade(R"({"alg":"HS256"})", kGoodClaims, EVP_sha256(), "x"), false},
      {"tampered", good.substr(0, good.size() - 2) + (good.ends_with("AA") ? "BB" : "AA"), false},
      {"two segments", good.substr(0, good.rfind('.')), false},
      {"four segments", good + ".", false},
      {"claim names folded",
       HandMade(R"({"alg":"HS256"})",
                R"({"UUID":"bob","Nbf":"2026-03-29T01:00:00+01:00","EXP":"2027-01-01T00:00:00Z"})"),
       true},
      {"uuid not a string",
       HandMade(R"({"alg":"HS256"})", R"({"uuid":7,"exp":"2027-01-01T00:00:00Z"})"), false},
      {"exp not a time",
       HandMade(R"({"alg":"HS256"})", R"({"uuid":"a","exp":"2027-01-01 00:00:00Z"})"), false},
      {"exp a number", HandMade(R"({"alg":"HS256"})", R"({"uuid":"a","exp":1893456000})"), false},
      {"null nbf",
       HandMade(R"({"alg":"HS256"})", R"({"uuid":"a","nbf":null,"exp":"2027-01-01T00:00:00Z"})"),
       true},
      {"no exp", HandMade(R"({"alg":"HS256"})", R"({"uuid":"a"})"), false},
      {"claims not an object", HandMade(R"({"alg":"HS256"})", R"("a")"), false},
      {"empty", "", false},
      {"bearer only", "Bearer ", false},
  };
  for (const Case& c : cases) {
    // A fixed instant keeps the outcome independent of the machine's clock, also for the rows that
    // expire in 2027.
    const auto [subject, ok] = VerifyJwt(c.text, kInside);
    EXPECT_EQ(ok, c.ok) << c.name;
    if (!ok) {
      EXPECT_EQ(subject, "") << c.name;
    }
    // Both entry points have to agree on each row.
    EXPECT_EQ(ParseJwt(c.text, kInside).has_value(), c.ok) << c.name;
  }
  EXPECT_EQ(VerifyJwt(good, kInside).first, "alice");
}

// Claims follow the rule of every JSON record reader: an exact key wins wherever it
// stands; otherwise the last case variant counts, and the members that lose are not
// read at all.
TEST_F(JwtTest, ClaimMembersFollowTheRecordRule) {
  struct Case {
    const char* claims;
    const char* subject;  // nullptr: refused
  };
  // In the row where "uuid" is 7 and "UUID" is "b", the exact key is picked by name before its
  // type is looked at, so the well-formed variant does not stand in for it.
  const Case cases[] = {
      {R"({"uuid":"a","UUID":"b","exp":"2027-01-01T00:00:00Z"})", "a"},
      {R"({"UUID":"b","uuid":"a","exp":"2027-01-01T00:00:00Z"})", "a"},
      {R"({"Uuid":"1","UUID":"2","exp":"2027-01-01T00:00:00Z"})", "2"},
      {R"({"uuid":"a","UUID":7,"exp":"2027-01-01T00:00:00Z"})", "a"},
      {R"({"UUID":7,"Uuid":"b","exp":"2027-01-01T00:00:00Z"})", "b"},
      {R"({"uuid":7,"UUID":"b","exp":"2027-01-01T00:00:00Z"})", nullptr},
      // An expired exact "exp" is not rescued by a later case variant.
      {R"({"uuid":"a","exp":"2026-01-01T00:00:00Z","EXP":"2027-01-01T00:00:00Z"})", nullptr},
  };
  for (const Case& c : cases) {
    // None of these claim sets has an nbf, so the window rests on exp alone.
    const auto [subject, ok] = VerifyJwt(HandMade(R"({"alg":"HS256"})", c.claims), kInside);
    EXPECT_EQ(ok, c.subject != nullptr) << c.claims;
    if (c.subject != nullptr) {
      EXPECT_EQ(subject, c.subject) << c.claims;
    }
  }
}

TEST_F(JwtTest, TimeWindowIsOpenAtBothEnds) {
  auto token = NewJwt("alice", 10min, kIssued);
  ASSERT_TRUE(token);
  const std::string text = token->String();
  EXPECT_FALSE(VerifyJwt(text, kIssued).second);
  EXPECT_TRUE(VerifyJwt(text, kIssued + 1ns).second);
  EXPECT_TRUE(VerifyJwt(text, kIssued + 10min - 1ns).second);
  EXPECT_FALSE(VerifyJwt(text, kIssued + 10min).second);
  // A clock set back behind the issue refuses the token until it passes nbf again.
  EXPECT_FALSE(VerifyJwt(text, kIssued - 1h).second);

  // The signature is good here, so the error is the one from JwtClaims::Valid, and its text must
  // come through checkToken and ParseJwt without a prefix.
  auto parsed = ParseJwt(text, kIssued + 10min);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().Text(), "invalid jwt claims");

  // kZeroJwtTime lies before any real instant: as Nbf it does not hold a token back, and as Exp it
  // has already passed.
  JwtClaims no_nbf{"a", kZeroJwtTime, kZeroJwtTime, kIssued, ""};
  EXPECT_TRUE(no_nbf.Valid(kIssued - 1ns));
  JwtClaims no_exp{"a", kZeroJwtTime, kZeroJwtTime, kZeroJwtTime, ""};
  EXPECT_FALSE(no_exp.Valid(kIssued));
}

}  // namespace
}  // namespace serverkit::auth
