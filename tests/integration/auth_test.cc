// Logins, captchas, the guards and the current user through the real server, over
// HTTP/1.1 and HTTP/2.
#include <atomic>
#include <chrono>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "harness.h"
#include "routes/routes.h"
#include "serverkit/auth/guard.h"
#include "serverkit/auth/jwt.h"
#include "serverkit/auth/salt.h"
#include "serverkit/base_response/response.h"
#include "serverkit/log/log.h"
#include "serverkit/testing/temp_work_dir.h"
#include "service/auth/login.h"
#include "service/library/pv.h"
#include "utils/flags/settings.h"

namespace {

using mkbtest::Fetch;
using mkbtest::FetchOptions;
using mkbtest::HttpResult;
using mkbtest::Transport;
using serverkit::http::Context;

// The server runs inside the test process, so the salt set here both signs the tokens it hands out
// and lets the tests check them directly with VerifyJwt.
constexpr std::string_view kSalt = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kAdminUser = "admin";
constexpr std::string_view kAdminPass = "correct horse";
// The whole body of a refusal, compared byte for byte, so a guard that gave away its reason in the
// error text would fail the tests.
constexpr std::string_view kUnauthorized =
    R"({"code":10001,"message":"Unauthorized","error":"","data":null})";
// The profile up to and including the comma after the phone number. A test for an administrator
// appends the role member to it; one for an ordinary user cuts the last comma and closes the
// object.
constexpr std::string_view kAdminProfile =
    R"({"name":"Orin Vale","avatar":"https://example.com/marrow-kb/avatar.png",)"
    R"("userid":"00000001","signature":"海纳百川，有容乃大","notify_count":12,)"
    R"("unread_count":11,"country":"China","access":"admin","phone":"0752-268888888",)";

// Shared by the probe handler and the test bodies and not reset between tests, so a test reads it
// before a request and compares the difference.
std::atomic<int> probe_runs{0};

// The program's routes, plus an administrator route that counts the times it runs.
void installRoutes(serverkit::http::Engine& e) {
  marrow::routes::getRoutes(e);
  auto admin = e.Group("/v1/admin");
  // The guard comes with an admission check, so that a request can be turned away before its body
  // is read. The tests with large bodies at the end depend on this pair.
  admin.Guard(serverkit::auth::AdminAuth, serverkit::auth::AdminAuthAdmits);
  admin.POST("/probe", [](Context& c) {
    ++probe_runs;
    // The guard leaves the token's subject under this key. The answer "none" would mean that the
    // handler ran without one.
    const std::string* uuid = c.Get(serverkit::auth::kUuidKey);
    c.JSON(200, "\"" + (uuid ? *uuid : std::string("none")) + "\"");
  });
}

// Starts a fresh server for each test in a temporary working directory. The protocol comes from
// the virtual transport(), which SetUp can call because the object is fully built by then;
// AuthTest overrides it with the test parameter.
class AuthHttp1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The salt is process-wide and outlives the fixture, so the one from the previous test is
    // cleared before this one is set.
    serverkit::auth::ResetJwtSaltForTest();
    ASSERT_TRUE(serverkit::auth::SetJwtSalt(kSalt));
    marrow::utils::flags::AdminUsername = kAdminUser;
    marrow::utils::flags::AdminPassword = kAdminPass;
    // The path is relative: dir_ is a member and so already built, which puts the folder in the
    // temporary directory. The guest login keeps its visit count in a file there.
    std::filesystem::create_directory("static");
    // Started last, once the salt, the administrator's name and password and the folder are in
    // place for the first request.
    server_ = std::make_unique<mkbtest::TestServer>(installRoutes, transport());
  }
  // Stops the server while the temporary directory still exists.
  void TearDown() override { server_.reset(); }
  virtual Transport transport() const { return Transport::kHttp1; }

  HttpResult Post(std::string_view path, std::string body,
                  std::string_view content_type = "application/json",
                  std::vector<std::string> headers = {}) {
    return server_->Post(path, std::move(body), content_type, std::move(headers));
  }
  HttpResult Get(std::string_view path, std::vector<std::string> headers = {}) {
    FetchOptions o;
    o.headers = std::move(headers);
    return server_->Fetch(path, o);
  }

  // The "data" member of a success envelope.
  static boost::json::object Data(const HttpResult& r) {
    // A body that is not a JSON object, or lacks one of the members, makes this throw, and gtest
    // reports that as a failure of the test.
    auto v = boost::json::parse(r.body).as_object();
    EXPECT_EQ(v.at("code").as_int64(), 0) << r.body;
    // A refusal carries null here. The caller gets an empty object, so its next at() throws
    // instead of going on with a missing token.
    if (!v.at("data").is_object()) return {};
    return v.at("data").as_object();
  }

  // The token keeps its "Bearer " prefix, ready for an Authorization header. Tests that need the
  // bare token drop the first 7 characters.
  std::string AdminToken() {
    auto r = Post("/v1/auth/login/admin", R"({"type":"account","username":"admin",)"
                                          R"("password":"correct horse"})");
    return std::string(Data(r).at("token").as_string());
  }
  // Each call is a real guest login and so also raises the visit count.
  std::string GuestToken() {
    return std::string(Data(Post("/v1/auth/login/guest", "")).at("token").as_string());
  }
  // The number goes into the query string without escaping, so pass plain digits only.
  std::string Captcha(std::string_view phone) {
    auto r = Get("/v1/auth/captcha?phone=" + std::string(phone));
    return std::string(Data(r).at("captcha").as_string());
  }
  // Phone logins use the same address as the administrator's; only the "type" member differs. The
  // JSON is joined by hand without escaping, so the arguments must hold no quotes or backslashes.
  // An empty password leaves the member out altogether instead of sending an empty string.
  HttpResult MobileLogin(std::string_view phone, std::string_view code,
                         std::string_view password = "") {
    std::string body = R"({"type":"mobile","mobile":")" + std::string(phone) + R"(","captcha":")" +
                       std::string(code) + "\"";
    if (!password.empty()) body += R"(,"password":")" + std::string(password) + "\"";
    return Post("/v1/auth/login/admin", body + "}");
  }

  // Declared before server_, so it is destroyed after it.
  serverkit::testing::TempWorkDir dir_;
  std::unique_ptr<mkbtest::TestServer> server_;
};

// Runs the fixture once for each protocol. Tests that write raw HTTP/1.1 bytes use the base class
// instead.
class AuthTest : public AuthHttp1Test, public ::testing::WithParamInterface<Transport> {
 protected:
  Transport transport() const override { return GetParam(); }
};

// Builds the exact body of a failed request, with its members in the server's order and data
// always null. The texts are inserted as given, so they must need no JSON escaping:
// envelope(30008, "Wrong captcha", "") gives code 30008 with an empty error string.
std::string envelope(int code, std::string_view message, std::string_view error) {
  std::string out = "{\"code\":" + std::to_string(code) + ",\"message\":\"";
  out.append(message).append("\",\"error\":\"").append(error).append("\",\"data\":null}");
  return out;
}

TEST_P(AuthTest, AccountLoginGivesAnAdministratorToken) {
  // The upper-case "USERNAME" is deliberate input: JSON keys are matched without regard to case.
  auto r = Post("/v1/auth/login/admin",
                R"({"type":"account","USERNAME":"admin","password":"correct horse"})");
  ASSERT_EQ(r.status, 200);
  auto data = Data(r);
  EXPECT_EQ(data.at("type").as_string(), "account");
  // In seconds: 24 hours.
  EXPECT_EQ(data.at("expires").as_int64(), 86400);
  const std::string token(data.at("token").as_string());
  ASSERT_TRUE(token.starts_with("Bearer "));
  // VerifyJwt accepts the token with its prefix and returns the subject together with whether the
  // token is valid.
  EXPECT_EQ(serverkit::auth::VerifyJwt(token), std::make_pair(std::string("admin"), true));
  // Members in this order and nothing else.
  EXPECT_TRUE(r.body.starts_with(R"({"code":0,"message":"Success","error":"","data":{"type":)"))
      << r.body;

  auto me = Get("/v1/user/currentUser", {"Authorization: " + token});
  EXPECT_EQ(me.status, 200);
  // The role member appears last, and only for an administrator's token; the two closing braces
  // end data and the envelope.
  EXPECT_EQ(me.body, R"({"code":0,"message":"Success","error":"","data":)" +
                         std::string(kAdminProfile) + R"("role":1}})");

  // The guard takes the token with or without the 7 characters of "Bearer ", so both forms must
  // reach the handler and yield the same subject.
  for (const std::string& value : {token, token.substr(7)}) {
    const int before = probe_runs;
    auto p = Post("/v1/admin/probe", "x", "text/plain", {"Authorization: " + value});
    EXPECT_EQ(p.status, 200) << value;
    EXPECT_EQ(p.body, "\"admin\"");
    EXPECT_EQ(probe_runs, before + 1);
  }
}

// A refused login is still HTTP 200; the failure shows only in the envelope's code. 10003 stands
// for input that could not be bound or lacks a field, 30005 for a wrong name or password and 30008
// for a wrong captcha.
TEST_P(AuthTest, LoginFailures) {
  struct Case {
    std::string content_type;
    std::string body;
    std::string want;
  };
  // The login type must match exactly, so "Account" is as wrong as none at all. A null password
  // counts as empty. Names and passwords are compared exactly too: another case or a trailing
  // space is refused.
  const Case cases[] = {
      {"application/json", "", envelope(10003, "Bind data failed", "EOF")},
      {"application/json", R"({"type":"Account","username":"admin","password":"x"})",
       envelope(10003, "Bind data failed", "wrong login type")},
      {"application/json", R"({"username":"admin","password":"x"})",
       envelope(10003, "Bind data failed", "wrong login type")},
      {"application/json", R"({"type":"account","password":"x"})",
       envelope(10003, "Bind data failed", "username can not be empty")},
      {"application/json", R"({"type":"account","username":"admin","password":null})",
       envelope(10003, "Bind data failed", "password can not be empty")},
      {"application/json", R"({"type":"mobile","captcha":"1234"})",
       envelope(10003, "Bind data failed", "mobile can not be empty")},
      {"application/json", R"({"type":"mobile","mobile":"13800000000"})",
       envelope(10003, "Bind data failed", "captcha can not be empty")},
      {"application/json", R"({"type":"account","username":"admin","password":"wrong"})",
       envelope(30005, "Wrong account or passwd", "")},
      {"application/json", R"({"type":"account","username":"Admin","password":"correct horse"})",
       envelope(30005, "Wrong account or passwd", "")},
      {"application/json", R"({"type":"account","username":"admin","password":"correct horse "})",
       envelope(30005, "Wrong account or passwd", "")},
      // Form keys are the field names; "username" is not one of them.
      {"application/x-www-form-urlencoded", "LoginType=account&username=admin&Password=x",
       envelope(10003, "Bind data failed", "username can not be empty")},
      {"application/x-www-form-urlencoded", "LoginType=account&Username=admin&Password=x",
       envelope(30005, "Wrong account or passwd", "")},
      {"application/json", R"({"type":"mobile","mobile":"13899999999","captcha":"0000"})",
       envelope(30008, "Wrong captcha", "")},
  };
  for (const auto& c : cases) {
    auto r = Post("/v1/auth/login/admin", c.body, c.content_type);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.body, c.want) << c.body;
  }
  // Decoder errors: the code and message are fixed, the text is the decoder's.
  for (const auto& [type, body] : std::vector<std::pair<std::string, std::string>>{
           {"application/json", R"({"type":"account","autoLogin":"yes"})"},
           {"application/json", R"({"type":1})"},
           {"application/json", "{"},
           {"application/x-www-form-urlencoded", "LoginType=account&AutoLogin=maybe"}}) {
    // These inputs fail while being decoded: a string or word where a boolean belongs, a number
    // where a string belongs, and JSON that is cut off.
    auto r = Post("/v1/auth/login/admin", body, type);
    auto v = boost::json::parse(r.body).as_object();
    EXPECT_EQ(v.at("code").as_int64(), 10003) << body;
    EXPECT_EQ(v.at("message").as_string(), "Bind data failed") << body;
    EXPECT_FALSE(v.at("error").as_string().empty()) << body;
    EXPECT_TRUE(v.at("data").is_null()) << body;
  }
  // A good login with the form encoding and a query parameter behind the body.
  auto r = Post("/v1/auth/login/admin?Password=ignored",
                "LoginType=account&Username=admin&Password=correct+horse&AutoLogin=true",
                "application/x-www-form-urlencoded");
  // Success shows two things: the body's Password won over the one in the query, which would have
  // failed, and the "+" in the form was decoded to a space.
  EXPECT_EQ(Data(r).at("type").as_string(), "account") << r.body;
}

TEST_P(AuthTest, CaptchaAndPhoneLogin) {
  // Ten digits, no number at all and a number with a "+86" prefix (%2B is the plus sign) all get
  // the same answer.
  EXPECT_EQ(Get("/v1/auth/captcha?phone=1380000000").body,
            envelope(30006, "Invalid phone number format", ""));
  EXPECT_EQ(Get("/v1/auth/captcha").body, envelope(30006, "Invalid phone number format", ""));
  EXPECT_EQ(Get("/v1/auth/captcha?phone=%2B8613800000000").body,
            envelope(30006, "Invalid phone number format", ""));

  auto r = Get("/v1/auth/captcha?phone=13800000000");
  auto data = Data(r);
  const std::string code(data.at("captcha").as_string());
  // The code is a string, so leading zeros count: "0042" is a valid code and must be sent back
  // with all four digits.
  EXPECT_EQ(code.size(), 4u);
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(r.body, R"({"code":0,"message":"Success","error":"","data":{"captcha":")" + code +
                        R"(","expiration":5}})");

  // A wrong code leaves the pending one usable; the right one works once.
  const std::string wrong = code == "0000" ? "0001" : "0000";
  EXPECT_EQ(MobileLogin("13800000000", wrong).body, envelope(30008, "Wrong captcha", ""));
  // Follows the wrong attempt on purpose, since its success is what shows that a failed try does
  // not use up the code.
  auto ok = MobileLogin("13800000000", code);
  auto login = Data(ok);
  EXPECT_EQ(login.at("type").as_string(), "mobile");
  EXPECT_EQ(login.at("expires").as_int64(), 86400);
  // No password: the subject is empty.
  EXPECT_EQ(serverkit::auth::VerifyJwt(std::string(login.at("token").as_string())),
            std::make_pair(std::string(), true));
  // The same code again: the successful login has consumed it.
  EXPECT_EQ(MobileLogin("13800000000", code).body, envelope(30008, "Wrong captcha", ""));

  // A second request replaces the first code.
  const std::string first = Captcha("19900000000");
  std::string second = Captcha("19900000000");
  // Two codes of four digits can come out equal by chance, which would make the check below
  // meaningless, so new ones are requested, up to 20 times, until they differ.
  for (int i = 0; i < 20 && second == first; ++i) second = Captcha("19900000000");
  ASSERT_NE(first, second);
  // The replaced code is tried first; that failure must leave the newer one usable for the next
  // line.
  EXPECT_EQ(MobileLogin("19900000000", first).body, envelope(30008, "Wrong captcha", ""));
  EXPECT_EQ(Data(MobileLogin("19900000000", second)).at("type").as_string(), "mobile");
}

// The password of a phone login becomes the token's subject, so a caller can choose the
// administrator's name. The subject alone must therefore grant nothing.
TEST_P(AuthTest, PhoneTokenNamedLikeTheAdministratorStaysOrdinary) {
  const std::string code = Captcha("13800000001");
  auto login = Data(MobileLogin("13800000001", code, kAdminUser));
  const std::string token(login.at("token").as_string());
  // The token itself is valid and names the administrator, so the refusal below can come only from
  // the missing administrator's right.
  EXPECT_EQ(serverkit::auth::VerifyJwt(token), std::make_pair(std::string(kAdminUser), true));

  const int before = probe_runs;
  auto p = Post("/v1/admin/probe", "x", "text/plain", {"Authorization: " + token});
  EXPECT_EQ(p.status, 401);
  EXPECT_EQ(p.body, kUnauthorized);
  // The status alone would not show whether the handler had run before the refusal; the counter
  // does.
  EXPECT_EQ(probe_runs, before);
  auto me = Get("/v1/user/currentUser", {"Authorization: " + token});
  // Dropping the profile's last character removes the comma after the phone number, so this
  // expects the same profile with no role member at all.
  EXPECT_EQ(me.body, R"({"code":0,"message":"Success","error":"","data":)" +
                         std::string(kAdminProfile).substr(0, kAdminProfile.size() - 1) + "}}");
}

TEST_P(AuthTest, GuestLoginCountsAVisit) {
  // Reads the count as 8 raw bytes in the machine's own byte order. A missing or short file gives
  // 0.
  auto read_pv = [] {
    std::ifstream in("static/.pv", std::ios::binary);
    uint64_t v = 0;
    in.read(reinterpret_cast<char*>(&v), sizeof v);
    return in ? v : uint64_t{0};
  };
  // The counter is process-wide and carries over from earlier tests, so only the difference is
  // checked.
  const uint64_t before = marrow::service::PV.load();
  auto r = Post("/v1/auth/login/guest", "ignored body", "text/plain");
  auto data = Data(r);
  EXPECT_EQ(data.at("type").as_string(), "account");
  // In seconds: 2 hours, against 24 for the other logins.
  EXPECT_EQ(data.at("expires").as_int64(), 7200);
  EXPECT_EQ(marrow::service::PV.load(), before + 1);
  // The file must already hold the new count when the answer arrives, not at some later save.
  EXPECT_EQ(read_pv(), before + 1);

  auto [subject, ok] = serverkit::auth::VerifyJwt(std::string(data.at("token").as_string()));
  ASSERT_TRUE(ok);
  // The subject is a random UUID in text form: 32 hexadecimal digits and 4 dashes. Position 14
  // holds the version, 4, and position 19 the variant, one of 8, 9, a or b.
  ASSERT_EQ(subject.size(), 36u);
  EXPECT_EQ(subject[14], '4');
  EXPECT_NE(std::string("89ab").find(subject[19]), std::string::npos);
  EXPECT_EQ(subject.find_first_not_of("0123456789abcdef-"), std::string::npos);
  for (size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(subject[dash], '-');

  auto me =
      Get("/v1/user/currentUser", {"Authorization: " + std::string(data.at("token").as_string())});
  EXPECT_EQ(me.status, 200);
  // A guest passes this route's guard, but the profile shows no role.
  EXPECT_EQ(me.body.find("\"role\""), std::string::npos) << me.body;
}

TEST_P(AuthTest, GuardsRefuseEveryWeakTokenAlike) {
  using namespace std::chrono_literals;
  const std::string admin = AdminToken();
  const std::string guest = GuestToken();
  const std::string bare = admin.substr(7);
  const auto past = std::chrono::system_clock::now() - 48h;
  // Issued 48 hours ago for 24 hours, so it ended a day ago; the signature is good and only the
  // time is wrong.
  const std::string expired_admin =
      serverkit::auth::NewAdminJwt("admin", 24h, past)->StringWithBearerPrefix();
  // Issued an hour from now. It is far from expiring, yet a token from the future must be refused
  // as well.
  const std::string future_admin =
      serverkit::auth::NewAdminJwt("admin", 24h, std::chrono::system_clock::now() + 1h)
          ->StringWithBearerPrefix();
  // A signature character in the middle: the last one also carries padding bits, which
  // decoding ignores, so changing it may leave the signature's bytes as they were.
  std::string flipped = bare;
  // The signature starts after the last dot, so this is its tenth character.
  char& sig_char = flipped[bare.rfind('.') + 10];
  // Swaps in a letter that is sure to differ from the present one.
  sig_char = sig_char == 'A' ? 'B' : 'A';

  // Header lines as sent; an empty one sends no Authorization at all.
  const std::vector<std::string> refused_everywhere = {
      "",
      "Authorization: ",
      "Authorization: Bearer",
      "Authorization: bearer " + bare,
      "Authorization: Bearer  " + bare,
      "Authorization: " + flipped,
      "Authorization: " + bare + "=",
      "Authorization: " + bare + ".x",
      "Authorization: " + bare.substr(0, bare.rfind('.')),
      "Authorization: " + expired_admin,
      "Authorization: " + future_admin,
      "Authorization: Bearer " + std::string(20000, 'a'),
      "Authorization: eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0." +
          bare.substr(bare.find('.') + 1, bare.rfind('.') - bare.find('.')),
  };
  // The list varies one thing at a time: the scheme's spelling and spacing, the signature, the
  // number of parts, the times and the length. The last entry puts another first part before the
  // administrator's claims; its substr runs up to and including the second dot, which leaves the
  // signature empty.
  for (const auto& h : refused_everywhere) {
    std::vector<std::string> headers;
    if (!h.empty()) headers.push_back(h);
    const int before = probe_runs;
    auto p = Post("/v1/admin/probe", "x", "text/plain", headers);
    EXPECT_EQ(p.status, 401) << h << p.error;
    EXPECT_EQ(p.body, kUnauthorized) << h;
    EXPECT_EQ(probe_runs, before) << h;
    auto me = Get("/v1/user/currentUser", headers);
    EXPECT_EQ(me.status, 401) << h;
    EXPECT_EQ(me.body, kUnauthorized) << h;
    // Refusals need this header too, or a browser would keep the 401 from a front-end that sends
    // credentials from another origin.
    EXPECT_EQ(me.Header("Access-Control-Allow-Credentials"), "true");
  }
  // A guest token passes Auth but gets the very same answer at AdminAuth.
  const int before = probe_runs;
  auto p = Post("/v1/admin/probe", "x", "text/plain", {"Authorization: " + guest});
  EXPECT_EQ(p.status, 401);
  EXPECT_EQ(p.body, kUnauthorized);
  EXPECT_EQ(probe_runs, before);
}

// Raised by the hook below while a request is being handled and read by the test afterwards.
std::atomic<int> verifications{0};
void countVerification() { ++verifications; }

// The admission check, the guards (twice for /v1/admin/order) and a handler that asks
// who is calling all share one verification of the request's token.
TEST_P(AuthTest, EachRequestVerifiesItsTokenOnce) {
  const std::string admin = "Authorization: " + AdminToken();
  const std::string guest = "Authorization: " + GuestToken();
  struct Case {
    std::string method;
    std::string path;
    std::string header;  // empty: none
    long status;
    // How many times the hook must have been called by the time the answer is in.
    int verifications;
  };
  // A guest's token costs one verification even though it is refused; with no token there is
  // nothing to verify, so the count stays 0.
  const Case cases[] = {
      {"GET", "/v1/user/currentUser", admin, 200, 1},
      {"GET", "/v1/user/currentUser", guest, 200, 1},
      {"POST", "/v1/admin/order/increase", admin, 200, 1},
      {"POST", "/v1/admin/order/decrease", guest, 401, 1},
      {"POST", "/v1/admin/mkdir", admin, 200, 1},
      {"POST", "/v1/admin/probe", admin, 200, 1},
      {"POST", "/v1/admin/order/increase", "", 401, 0},
  };
  serverkit::auth::SetVerificationHookForTest(countVerification);
  for (const Case& c : cases) {
    FetchOptions o;
    o.method = c.method;
    if (!c.header.empty()) o.headers.push_back(c.header);
    if (c.method == "POST") {
      o.headers.push_back("Content-Type: application/json");
      // One body serves all the POST routes. Only the HTTP status and the count are checked, and a
      // handler that cannot use the names still answers 200.
      o.body = R"({"file_name":"none.md","full_path":"Attacks"})";
    }
    // Reset just before the request, so that each case counts only its own verifications.
    verifications = 0;
    auto r = server_->Fetch(c.path, o);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.header << r.error;
    EXPECT_EQ(verifications, c.verifications) << c.path << " " << c.header;
  }
  // The hook is process-wide and would otherwise go on counting in later tests.
  serverkit::auth::SetVerificationHookForTest(nullptr);
}

TEST_P(AuthTest, SecretsStayOutOfTheLogs) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const std::string admin = AdminToken();
  const std::string code = Captcha("13800000002");
  // This password also ends up as the subject inside the token, so it could reach the log from the
  // login itself or from any later request that carries the token.
  auto phone = Data(MobileLogin("13800000002", code, "phone-secret"));
  const std::string phone_token(phone.at("token").as_string());
  Get("/v1/user/currentUser", {"Authorization: " + admin});
  Get("/v1/user/currentUser", {"Authorization: " + phone_token});
  Post("/v1/admin/probe", "x", "text/plain", {"Authorization: " + phone_token});
  serverkit::log::Flush();  // the request log's writer may still hold the last lines
  const std::string logs =
      ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  EXPECT_NE(logs.find("/v1/user/currentUser"), std::string::npos);  // the log was captured
  // The tokens are searched for without their prefix, so a match is found however the log might
  // have written them.
  for (std::string_view secret :
       {std::string_view(kAdminPass), std::string_view("phone-secret"),
        std::string_view(admin).substr(7), std::string_view(phone_token).substr(7)}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  }
  // The code is searched for with its quotes, as it stands in JSON. Four bare digits could turn up
  // by chance in a time or a port number.
  EXPECT_EQ(logs.find("\"" + code + "\""), std::string::npos);
}

TEST_P(AuthTest, RefusedLargeBodyIsAnsweredWithoutIt) {
  // HTTP/1.1 clients wait for 100 Continue and never send the body; over HTTP/2 the
  // answer comes while the body is on its way and the client is told to stop.
  const int before = probe_runs;
  auto p = Post("/v1/admin/probe", std::string(5'000'000, 'x'), "text/plain");
  // The client must see a complete answer, not a connection broken off in the middle of its
  // upload.
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.status, 401);
  EXPECT_EQ(p.body, kUnauthorized);
  EXPECT_EQ(probe_runs, before);
  // The server still answers an ordinary request afterwards.
  EXPECT_EQ(Get("/v1/user/currentUser").status, 401);
}

// Written as raw HTTP/1.1 bytes, so it runs on the base fixture and not once for each protocol.
TEST_F(AuthHttp1Test, RefusedRequestBodyIsNeverRead) {
  // A large declared body and no token: the answer comes without the body being
  // sent, and the connection closes.
  const std::string reply = mkbtest::RawExchange(
      server_->Port(),
      "POST /v1/admin/probe HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
      "Content-Length: 5000000\r\n\r\npartial");
  // Only the 7 bytes of "partial" follow the headers, out of 5,000,000 declared. A server that
  // waited for the rest would not get as far as this answer.
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 401 ")) << reply;
  // The connection has to close: the unread rest of the body would otherwise be taken for the next
  // request.
  EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
  EXPECT_TRUE(reply.ends_with(kUnauthorized)) << reply;

  // Without a body the connection stays usable.
  const std::string two = mkbtest::RawExchange(
      server_->Port(),
      "GET /v1/user/currentUser HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /v1/user/currentUser HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  size_t count = 0;
  // Both answers arrive in one string, so the status lines are counted; each search starts one
  // character past the last match.
  for (size_t at = two.find("HTTP/1.1 401"); at != std::string::npos;
       at = two.find("HTTP/1.1 401", at + 1)) {
    ++count;
  }
  // Two answers mean that the first refusal left the connection open for the second request.
  EXPECT_EQ(count, 2u) << two;
}

INSTANTIATE_TEST_SUITE_P(Protocols, AuthTest,
                         ::testing::Values(Transport::kHttp1, Transport::kHttp2),
                         [](const auto& info) { return mkbtest::TransportName(info.param); });

}  // namespace
