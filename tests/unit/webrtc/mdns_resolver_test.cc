// The querier's checks on an answer's origin and address. The querier
// itself sends multicast, so it is tested inside a namespace, through the
// libwebrtc adapter (libwebrtc/resolver_test.cc).
#include "mdns_resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

namespace lunvo {
using namespace lunvo::webrtc;
namespace {

MdnsAddress Addr(const std::string& text) {
  MdnsAddress a;
  a.family = text.find(':') == std::string::npos ? AF_INET : AF_INET6;
  EXPECT_EQ(::inet_pton(a.family, text.c_str(), a.bytes.data()), 1) << text;
  return a;
}

TEST(MdnsResolverTest, TakesAnswersOnlyFromTheLinkTheyCameIn) {
  const MdnsInterface lan{
      3, {{Addr("192.168.1.20"), 24}, {Addr("10.77.0.1"), 30}, {Addr("2001:db8:1::5"), 64}}};
  struct Case {
    const char* source;
    bool on_link;
  } cases[] = {
      {"192.168.1.1", true},
      {"192.168.1.254", true},
      {"192.168.2.1", false},
      {"10.77.0.2", true},
      {"10.77.0.4", false},  // outside the /30
      {"8.8.8.8", false},
      {"2001:db8:1::9", true},
      {"2001:db8:2::9", false},
      {"fe80::1234", true},  // IPv6 link-local is the link by definition
      {"::ffff:192.168.1.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MdnsSourceOnLink(lan, Addr(c.source)), c.on_link) << c.source;
  }
  EXPECT_FALSE(MdnsSourceOnLink(MdnsInterface{}, Addr("192.168.1.1")));
  EXPECT_TRUE(MdnsSourceOnLink(MdnsInterface{1, {{Addr("10.0.0.1"), 0}}}, Addr("1.2.3.4")));
}

TEST(MdnsResolverTest, TakesOnlyAddressesACandidateCanCarry) {
  struct Case {
    const char* address;
    bool usable;
  } cases[] = {
      {"10.77.0.2", true},
      {"192.168.1.9", true},
      {"203.0.113.7", true},
      {"169.254.3.4", true},
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"127.0.0.1", false},
      {"224.0.0.251", false},
      {"239.1.1.1", false},
      {"255.255.255.255", false},
      {"2001:db8::1", true},
      {"fd00::2", true},
      {"::", false},
      {"::1", false},
      {"ff02::fb", false},
      {"fe80::1", false},  // needs a scope the answer does not give
  };
  for (const auto& c : cases) EXPECT_EQ(MdnsUsableAnswer(Addr(c.address)), c.usable) << c.address;
}

}  // namespace
}  // namespace lunvo
