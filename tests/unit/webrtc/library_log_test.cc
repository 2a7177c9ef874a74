#include "library_log.h"
#include "route_diagnostics.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <regex>
#include <string>

namespace lunvo {
using namespace lunvo::webrtc;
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
      // Browsers' hidden host addresses are names; the name goes too.
      {"Failed to resolve ICE candidate hostname 1f0e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.local with "
       "error 0",
       "Failed to resolve ICE candidate hostname <mdns> with error 0"},
      {"Conn[2:0:Net[lva:10.77.0.x/24]|C|S|U|W]:abc.LOCAL:5000|abc.local.:6000",
       "Conn[2:0:Net[lva:<lan-v4>/24]|C|S|U|W]:<mdns>:5000|<mdns>:6000"},
      {"x.local.y.local", "<mdns>"},
      {"not a.localhost nor a.local.com nor .local nor ..local",
       "not a.localhost nor a.local.com nor .local nor ..local"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubAddresses(c.in), c.out) << c.in;
}

// The scanner finds exactly what this search finds (the first version of
// the scrubber ran it): tried on many random lines made of the characters
// that addresses and the stack's tags are made of.
std::string ScrubWithPattern(const std::string& text) {
  static const std::regex re(
      R"((\b\d{1,3}\.\d{1,3}\.\d{1,3}\.(?:\d{1,3}|x)\b))"
      R"(|((?:[0-9A-Fa-f]{1,4}|x)?(?:::?(?:[0-9A-Fa-f]{1,4}|x)){3,7}(?:::)?)"
      R"(|(?:[0-9A-Fa-f]{1,4}|x)?::(?:[0-9A-Fa-f]{1,4}|x)?(?::(?:[0-9A-Fa-f]{1,4}|x))*))");
  std::string out;
  std::size_t last = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    std::string found = it->str();
    if (found.find_first_of("0123456789abcdefABCDEF") == std::string::npos) continue;
    out.append(text, last, static_cast<std::size_t>(it->position()) - last);
    for (char& c : found) {
      if (c == 'x') c = '0';
    }
    out += "<" + std::string(addressClass(found)) + ">";
    last = static_cast<std::size_t>(it->position() + it->length());
  }
  out.append(text, last, std::string::npos);
  return out;
}

TEST(ScrubAddressesTest, FindsWhatTheAddressPatternFinds) {
  std::mt19937 rng(20261217);
  const std::string alphabet = "0123456789abcdefABCDEFx:.:.::::...1111 /[]_gz9%";
  for (int n = 0; n < 20000; ++n) {
    std::string line(rng() % 60, ' ');
    for (char& c : line) c = alphabet[rng() % alphabet.size()];
    ASSERT_EQ(ScrubAddresses(line), ScrubWithPattern(line)) << line;
  }
}

// A location that repeats itself passes a few lines a second; the next line
// of it that passes says how many were held back. Other locations keep
// their own budget.
TEST(LibraryLineLimiterTest, HoldsBackARepeatingLocation) {
  using namespace std::chrono_literals;
  LibraryLineLimiter limiter;
  const auto t0 = LibraryLineLimiter::Clock::time_point{} + 100s;
  const std::string noisy = "(socket.cc:42): Assuming benign blocking error";
  int passed = 0;
  for (int i = 0; i < 1000; ++i) passed += limiter.Admit(noisy, t0 + i * 100us).pass;
  EXPECT_EQ(passed, LibraryLineLimiter::kPerSecond);
  EXPECT_TRUE(limiter.Admit("(other.cc:7): something else", t0 + 200ms).pass);
  auto next = limiter.Admit(noisy, t0 + 1s);
  EXPECT_TRUE(next.pass);
  EXPECT_EQ(next.held_back, 1000u - LibraryLineLimiter::kPerSecond);
  EXPECT_EQ(limiter.Admit(noisy, t0 + 1s + 1ms).held_back, 0u);
  EXPECT_EQ(LibraryLineLimiter::Location(noisy), "(socket.cc:42)");
  EXPECT_EQ(LibraryLineLimiter::Location("no location"), "");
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
