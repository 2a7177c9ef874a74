#include "udp_bind.h"

#include <gtest/gtest.h>

#include <string>

namespace lunvo::webtransport {
namespace {

TEST(QuoteText, EscapesLikeAQuotedString) {
  EXPECT_EQ(QuoteText("localhost"), "\"localhost\"");
  EXPECT_EQ(QuoteText("a\"b\\c\n\t\x01\x7f"), "\"a\\\"b\\\\c\\n\\t\\x01\\x7f\"");
  EXPECT_EQ(QuoteText("h\xc3\xa9"), "\"h\xc3\xa9\"");  // valid UTF-8 stays
  EXPECT_EQ(QuoteText("\xff"), "\"\\xff\"");
}

TEST(IsIpLiteral, TakesAddressesOnlyInTheirFullForm) {
  struct Case {
    const char* host;
    bool literal;
  } cases[] = {
      {"127.0.0.1", true}, {"::1", true},        {"fe80::1%eth0", true}, {"::ffff:10.0.0.1", true},
      {"127.1", false},    {"localhost", false}, {"fe80::1%", false},    {"", false},
      {"1.2.3.4 ", false}, {"[::1]", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsIpLiteral(c.host), c.literal) << c.host;
}

}  // namespace
}  // namespace lunvo::webtransport
