#include "serverkit/http/request.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace serverkit::http {
namespace {

using namespace std::string_literals;

TEST(SplitTarget, SplitsDecodesOrRefuses) {
  struct Case {
    std::string target;
    bool ok;
    std::string path;       // when ok
    std::string raw_query;  // when ok
  } cases[] = {
      {"/", true, "/", ""},
      {"/v1/info", true, "/v1/info", ""},
      {"/v1/info?", true, "/v1/info", ""},
      {"/?a=1", true, "/", "a=1"},
      // The path is decoded (a "+" stays a "+"); the query stays as it arrived, up to
      // a fragment.
      {"/v1/a%20b+c?x=%20+y", true, "/v1/a b+c", "x=%20+y"},
      {"/a%2Fb%2fc", true, "/a/b/c", ""},
      {"/caf%C3%A9", true, "/caf\xC3\xA9", ""},
      {"/%00x", true, "/\0x"s, ""},
      {"/a?b=1?c=2", true, "/a", "b=1?c=2"},
      {"/a?b=1#frag", true, "/a", "b=1"},
      {"/a?b=%zz", true, "/a", "b=%zz"},  // the query is decoded later, by its reader
      // Malformed escapes in the path.
      {"/a%", false, "", ""},
      {"/a%2", false, "", ""},
      {"/a%2?x", false, "", ""},
      {"/a%zz", false, "", ""},
      {"/a%%41", false, "", ""},
      // Absolute form: the scheme and authority go; an empty path is "/".
      {"http://example.com/v1/info?x=1", true, "/v1/info", "x=1"},
      {"https://example.com:8443/a%20b", true, "/a b", ""},
      {"http://example.com", true, "/", ""},
      {"http://example.com?x=1", true, "/", "x=1"},
      {"http://user@example.com/", true, "/", ""},
      {"http://example.com/%zz", false, "", ""},
      // The server-wide target of OPTIONS.
      {"*", true, "*", ""},
      // Anything else is no target.
      {"v1/info", false, "", ""},
      {"?x=1", false, "", ""},
      {"**", false, "", ""},
      {"example.com:443", false, "", ""},
  };
  for (const auto& c : cases) {
    Request req;
    EXPECT_EQ(SplitTarget(c.target, req), c.ok) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(req.path, c.path) << c.target;
    EXPECT_EQ(req.raw_query, c.raw_query) << c.target;
  }
}

TEST(Headers, NamesCompareWithoutCaseAndSetReplacesEveryField) {
  Headers h;
  h.Add("Vary", "Origin");
  h.Add("X-Id", "1");
  h.Add("vary", "Accept");
  EXPECT_EQ(h.Get("VARY"), "Origin");  // the first of its name
  EXPECT_TRUE(h.Has("x-id"));
  EXPECT_FALSE(h.Has("X-Idx"));
  EXPECT_EQ(h.Get("Missing"), "");

  // The first field takes the value in its place; the later ones of the name go.
  h.Set("VARY", "Cookie");
  ASSERT_EQ(h.All().size(), 2u);
  EXPECT_EQ(h.All()[0], (Headers::Field{"Vary", "Cookie"}));
  EXPECT_EQ(h.All()[1], (Headers::Field{"X-Id", "1"}));

  h.Set("New", "v");  // a name not there yet is appended as given
  EXPECT_EQ(h.All().back(), (Headers::Field{"New", "v"}));

  h.Del("x-ID");
  h.Del("vary");
  ASSERT_EQ(h.All().size(), 1u);
  EXPECT_EQ(h.All()[0].first, "New");
}

TEST(Request, MediaTypeEndsAtTheFirstSemicolonOrSpace) {
  struct Case {
    std::string_view content_type, want;
  } cases[] = {
      {"application/json", "application/json"},
      {"multipart/form-data; boundary=x", "multipart/form-data"},
      {"text/plain;charset=utf-8", "text/plain"},
      {"Application/JSON ;x", "Application/JSON"},  // case is kept; callers fold it
      {"", ""},
  };
  for (const auto& c : cases) {
    Request req;
    if (!c.content_type.empty()) req.headers.Set("Content-Type", std::string(c.content_type));
    EXPECT_EQ(req.MediaType(), c.want) << c.content_type;
  }
}

}  // namespace
}  // namespace serverkit::http
