#include "library_log.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace lunvo {
namespace {

TEST(ScrubAddressesTest, ReplacesAddressesByTheirClass) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"send to 10.77.0.2:5000 failed", "send to <lan-v4>:5000 failed"},
      {"Net[lvb:10.77.0.x/24:Unknown:id=3]", "Net[lvb:<lan-v4>/24:Unknown:id=3]"},
      {"from 8.8.8.8", "from <public-v4>"},
      {"v6 2001:db8:0:0:1:2:3:4 and fe80::1 here", "v6 <public-v6> and <link-local-v6> here"},
      {"hidden 2001:db8:x:x:x:x:x:x end", "hidden <public-v6> end"},
      {"Conn[9009af10:0:Net]:5KEK8o4c:1:0:local", "Conn[9009af10:0:Net]:5KEK8o4c:1:0:local"},
      {"(connection.cc:726): no address", "(connection.cc:726): no address"},
      {"version 1.2.3 stays", "version 1.2.3 stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubAddresses(c.in), c.out) << c.in;
}

// The stack's threads may log while the process exits, after the exit's
// clean-up has destroyed function-local statics. A handler registered
// before the scrubber first runs is called after that clean-up, so its
// scrub meets what such a late log line would.
void ScrubAfterTheExitCleanUp() {
  std::atexit([] { std::_Exit(ScrubAddresses("from 10.0.0.1") == "from <lan-v4>" ? 0 : 1); });
  (void)ScrubAddresses("first use 10.0.0.2");
  std::exit(2);
}

TEST(ScrubAddressesDeathTest, StaysUsableWhileTheProcessExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: nothing made yet
  EXPECT_EXIT(ScrubAfterTheExitCleanUp(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace lunvo
