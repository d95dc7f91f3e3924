/*
 * Runs one table of texts through both PortNumber and ListenPort, so each row shows whether a text
 * spells a number and whether that number is also a port.
 */
#include "serverkit/http/port.h"

#include <gtest/gtest.h>

namespace serverkit::http {
namespace {

TEST(Port, NumberAndListenPort) {
  // Digits too long for 64 bits are expected to give these limits, not nullopt.
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string_view text;
    std::optional<int64_t> number;
    // The range decides, not the sign: "-0" is port 0, while "-1" is a number but no port.
    std::optional<uint16_t> port;
  } cases[] = {
      {"1423", 1423, 1423},
      {"0", 0, 0},
      {"+80", 80, 80},
      {"0080", 80, 80},
      {"65535", 65535, 65535},
      {"65536", 65536, std::nullopt},
      {"-1", -1, std::nullopt},
      {"-0", 0, 0},
      {"99999999999999999999", kMax, std::nullopt},
      {"-99999999999999999999", kMin, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"abc", std::nullopt, std::nullopt},
      {" 80", std::nullopt, std::nullopt},
      {"80 ", std::nullopt, std::nullopt},
      {"8o", std::nullopt, std::nullopt},
      {"+-5", std::nullopt, std::nullopt},
      {"0x50", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ carries on after a failure, so the streamed text tells which row failed.
    EXPECT_EQ(PortNumber(c.text), c.number) << c.text;
    EXPECT_EQ(ListenPort(c.text), c.port) << c.text;
  }
}

}  // namespace
}  // namespace serverkit::http
