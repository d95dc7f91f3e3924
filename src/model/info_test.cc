#include "model/info.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace marrow::model {
namespace {

// The overview as clients receive it, byte for byte: members in a fixed order, counters
// by key, and names (counter keys too) escaped the system's way: the JSON escapes,
// \u00xx for other control characters, "<" ">" "&" and U+2028/U+2029 escaped, each
// byte that is not well-formed UTF-8 as \ufffd, DEL and other UTF-8 as they are.
TEST(InfoResponseTest, JsonBytes) {
  InfoResponse empty;
  EXPECT_EQ(empty.ToJson(),
            R"({"dirs":{"name":"","files":[],"dirs":[],"order":0,"created_at":0,"modified_at":0},)"
            R"("limits":{},"counts":{}})");

  InfoResponse info;
  info.Dirs.CreatedAt = 1;
  info.Dirs.ModifiedAt = 2;
  info.Dirs.Files = {
      {.Name = "a\"b\\c.md",
       .Order = -3,
       .CreatedAt = std::numeric_limits<int64_t>::min(),
       .ModifiedAt = std::numeric_limits<int64_t>::max()},
      {.Name = "t\tn\nr\rb\bf\f\x01\x1f\x7f.md"},
      {.Name = "caf\xc3\xa9 \xe6\x97\xa5 <b>&amp; \xe2\x80\xa8\xe2\x80\xa9.md"},
      {.Name = "bad\xff\xc3(.md"},
  };
  Dir attacks{.Name = "Att\"acks/", .Order = 5, .CreatedAt = 10, .ModifiedAt = 11};
  attacks.Dirs = {Dir{.Name = "\\"}};
  info.Dirs.Dirs = {attacks, Dir{.Name = "Defenses"}};
  info.Limits = {{"dir_depth", 10}, {"filename_max_length", 127}};
  info.Counts = {
      {"Att\"acks", 2}, {"PV", std::numeric_limits<uint64_t>::max()}, {"caf\xc3\xa9\x01", 0}};

  const std::string want =
      R"({"dirs":{"name":"","files":[)"
      R"({"name":"a\"b\\c.md","order":-3,)"
      R"("created_at":-9223372036854775808,"modified_at":9223372036854775807},)"
      R"({"name":"t\tn\nr\rb\bf\f\u0001\u001f)"
      "\x7f"
      R"(.md","order":0,"created_at":0,"modified_at":0},)"
      R"({"name":"caf)"
      "\xc3\xa9 \xe6\x97\xa5"
      R"( \u003cb\u003e\u0026amp; \u2028\u2029.md","order":0,"created_at":0,"modified_at":0},)"
      R"({"name":"bad\ufffd\ufffd(.md","order":0,"created_at":0,"modified_at":0}],)"
      R"("dirs":[{"name":"Att\"acks/","files":[],)"
      R"("dirs":[{"name":"\\","files":[],"dirs":[],"order":0,"created_at":0,"modified_at":0}],)"
      R"("order":5,"created_at":10,"modified_at":11},)"
      R"({"name":"Defenses","files":[],"dirs":[],"order":0,"created_at":0,"modified_at":0}],)"
      R"("order":0,"created_at":1,"modified_at":2},)"
      R"("limits":{"dir_depth":10,"filename_max_length":127},)"
      R"("counts":{"Att\"acks":2,"PV":18446744073709551615,"caf)"
      "\xc3\xa9"
      R"(\u0001":0}})";
  EXPECT_EQ(info.ToJson(), want);

  // The parts leave out exactly the count's digits.
  const auto parts = info.ToJsonParts();
  EXPECT_EQ(parts.head + "18446744073709551615" + parts.tail, want);
  EXPECT_TRUE(parts.head.ends_with(R"("PV":)"));
}

}  // namespace
}  // namespace marrow::model
