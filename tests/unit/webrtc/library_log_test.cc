#include "library_log.h"
#include "route_diagnostics.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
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
      // IPv4 inside IPv6: one address, classed as the IPv4 it carries.
      {"c=IN IP6 ::ffff:198.51.100.9", "c=IN IP6 <public-v4>"},
      {"c=IN IP6 ::FFFF:10.1.2.3 x", "c=IN IP6 <lan-v4> x"},
      {"[::ffff:192.168.1.x]:5000", "[<lan-v4>]:5000"},
      {"compat ::198.51.100.9 end", "compat <public-v4> end"},
      {"full 0:0:0:0:0:ffff:127.0.0.1", "full <loopback-v4>"},
      {"nat64 64:ff9b:0:0:0:0:198.51.100.9", "nat64 <public-v6>"},
      {"not a quad ::ffff:1.2.3", "not a quad <public-v6>.2.3"},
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
  // An IPv6 match that ends in :D, :DD or :DDD going on as a dotted quad.
  static const std::regex tail(R"(^:\d{1,3}$)");
  static const std::regex quad(R"(^\d{1,3}\.\d{1,3}\.\d{1,3}\.(?:\d{1,3}|x)\b)");
  std::string out;
  std::size_t last = 0;
  std::size_t from = 0;
  std::smatch m;
  while (from <= text.size() &&
         std::regex_search(text.cbegin() + static_cast<std::ptrdiff_t>(from), text.cend(), m, re,
                           from > 0 ? std::regex_constants::match_prev_avail
                                    : std::regex_constants::match_default)) {
    const std::size_t pos = from + static_cast<std::size_t>(m.position());
    std::size_t len = static_cast<std::size_t>(m.length());
    if (len == 0) {
      from = pos + 1;
      continue;
    }
    std::string found = m.str();
    if (found.find_first_of("0123456789abcdefABCDEF") == std::string::npos) {
      from = pos + len;
      continue;
    }
    if (m[1].length() == 0) {  // IPv6: maybe with a dotted tail
      const std::size_t colon = found.rfind(':');
      std::smatch q;
      const std::string rest = text.substr(pos + colon + 1);
      if (colon != std::string::npos && colon > 0 && std::regex_match(found.substr(colon), tail) &&
          std::regex_search(rest, q, quad)) {
        len = colon + 1 + static_cast<std::size_t>(q.length());
        found = text.substr(pos, len);
      }
    }
    out.append(text, last, pos - last);
    for (char& c : found) {
      if (c == 'x') c = '0';
    }
    std::string label(addressClass(found));
    in6_addr a{};
    if (found.find('.') != std::string::npos && found.find(':') != std::string::npos &&
        ::inet_pton(AF_INET6, found.c_str(), &a) == 1 &&
        std::all_of(a.s6_addr, a.s6_addr + 10, [](std::uint8_t b) { return b == 0; }) &&
        a.s6_addr[10] == a.s6_addr[11] && (a.s6_addr[10] == 0 || a.s6_addr[10] == 0xff)) {
      label = addressClass(found.substr(found.rfind(':') + 1));
    }
    out += "<" + label + ">";
    last = pos + len;
    from = last;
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
