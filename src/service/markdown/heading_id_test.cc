#include "service/markdown/heading_id.h"

#include <gtest/gtest.h>

namespace marrow::service::markdown {
namespace {

TEST(HeadingIdBaseTest, WordsOfLettersAndNumbersJoinedAndLowerCased) {
  const struct {
    std::string_view text, want;
  } cases[] = {
      {"Hello World", "hello-world"},
      {"第一章 概述", "第一章-概述"},
      {"1.2 节：范围", "1-2-节-范围"},  // the full-width colon separates
      {"Tom & Jerry: Intro", "tom-jerry-intro"},
      {"ΑΒΓ Test", "αβγ-test"},
      {"snake_case-and--dashes", "snake-case-and-dashes"},
      {"  ¡¿ Ünïcödé ?!  ", "ünïcödé"},
      {"e\xCC\x81t\xC3\xA9", "e-té"},  // a combining mark separates, é precomposed does not
      {"İstanbul STRASSE Straße", "istanbul-strasse-straße"},  // simple mappings only
      {"Ⅻ ٣", "ⅻ-٣"},                                          // letter numbers, other digits
      {"caf\xE9 ok", "caf-ok"},                                // invalid UTF-8 separates
      {"a\xED\xA0\x80z", "a-z"},                               // so does an encoded surrogate
      {"", "heading"},
      {"!!! --- ...", "heading"},
  };
  for (const auto& c : cases) EXPECT_EQ(HeadingIdBase(c.text), c.want) << c.text;
}

TEST(HeadingIdRegistryTest, DuplicatesTakeTheFirstFreeSuffix) {
  HeadingIdRegistry registry;
  const struct {
    std::string base, want;
  } steps[] = {
      {"intro", "intro"},     {"intro", "intro-1"},
      {"intro", "intro-2"},   {"intro-1", "intro-1-1"},
      {"heading", "heading"}, {"heading", "heading-1"},
      {"x-2", "x-2"},         {"x", "x"},
      {"x", "x-1"},           {"x", "x-3"},  // x-2 was taken as a heading's own base
      {"intro-3", "intro-3"}, {"intro", "intro-4"},
  };
  for (const auto& s : steps) EXPECT_EQ(registry.Assign(s.base), s.want) << s.base;
}

}  // namespace
}  // namespace marrow::service::markdown
