#include "utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace lunvo {
namespace {

TEST(Utf8, ValidTextsPassAndEveryMalformedByteBecomesOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // what ToValidUtf8 gives
  } cases[] = {
      {"empty", "", ""},
      {"ascii with controls", std::string("a\0b\r\n", 5), std::string("a\0b\r\n", 5)},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"lone 0xff and 0xfe", "x\xFF\xFEy", "x" + r + r + "y"},
      {"stray continuation", "\x80", r},
      {"overlong slash", "\xC0\xAF", r + r},
      {"overlong three bytes", "\xE0\x80\xAF", r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"truncated at the end", "ok\xE2\x82", "ok" + r + r},
      {"truncated before ascii", "\xE2\x82z", r + r + "z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.in), c.in == c.want) << c.name;
    const std::string out = ToValidUtf8(c.in);
    EXPECT_EQ(out, c.want) << c.name;
    EXPECT_TRUE(IsValidUtf8(out)) << c.name;
  }
}

}  // namespace
}  // namespace lunvo
