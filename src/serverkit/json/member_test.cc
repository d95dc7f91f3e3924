/*
 * Runs FindMember over a table of small objects parsed from JSON text, so the parser's treatment
 * of repeated keys is tested together with the lookup. Each case gives the string value of the
 * member that should win, which tells apart members whose keys differ only in case.
 */
#include "serverkit/json/member.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace serverkit::json {
namespace {

// The rule every record reader shares: exact key first, otherwise the last member that
// matches without regard to ASCII letter case.
TEST(FindMemberTest, Rule) {
  struct Case {
    const char* name;
    const char* object;
    const char* key;
    const char* want;  // the member's string value; nullptr when none is found
  };
  const Case cases[] = {
      {"exact", R"({"uuid":"a"})", "uuid", "a"},
      {"folded", R"({"UUID":"a"})", "uuid", "a"},
      {"folded key asked", R"({"uuid":"a"})", "UUID", "a"},
      {"exact before a variant", R"({"uuid":"exact","UUID":"fold"})", "uuid", "exact"},
      {"exact after a variant", R"({"UUID":"fold","uuid":"exact"})", "uuid", "exact"},
      {"exact between variants", R"({"Uuid":"1","uuid":"exact","UUID":"2"})", "uuid", "exact"},
      {"last of several variants", R"({"Uuid":"1","UUID":"2","uUID":"3"})", "uuid", "3"},
      {"repeated exact key: last value", R"({"uuid":"1","uuid":"2"})", "uuid", "2"},
      {"no match", R"({"uuidx":"a","uid":"b"})", "uuid", nullptr},
      {"empty object", "{}", "uuid", nullptr},
      {"only letters fold", R"({"file-name":"a","FILE_NAME":"b"})", "file_name", "b"},
      {"punctuation is not a letter", R"({"[":"a"})", "{", nullptr},
      {"non-ASCII letters do not fold", "{\"\xC3\x89t\xC3\xA9\":\"a\"}", "\xC3\xA9t\xC3\xA9",
       nullptr},
      {"empty key", R"({"":"a","x":"b"})", "", "a"},
  };
  for (const Case& c : cases) {
    // All cases share the same assertions, so the case name is what identifies a failing one.
    SCOPED_TRACE(c.name);
    // FindMember returns a pointer into this value, which therefore has to live until the checks
    // below are done.
    const boost::json::value v = boost::json::parse(c.object);
    const boost::json::value* found = FindMember(v.as_object(), c.key);
    if (c.want == nullptr) {
      EXPECT_EQ(found, nullptr);
      continue;
    }
    // Stops the whole test on a null result, because the next line dereferences it.
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->as_string(), c.want);
  }
}

}  // namespace
}  // namespace serverkit::json
