#include "address_class.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lunvo {
namespace {

using namespace std::string_literals;

struct ClassCase {
  std::string address;
  std::string_view want;
};

TEST(AddressClassTest, ClassifiesEveryKindOfAddress) {
  const std::vector<ClassCase> cases = {
      // Not an IP address.
      {"", "hidden"},
      {"[]", "hidden"},
      {"%en0", "hidden"},
      {"ABCD-1234.LOCAL", "mdns"},
      {"[abcd.local]", "mdns"},
      {"abcd.local%en0", "mdns"},
      {"example.com", "unknown"},
      {"host.local.", "unknown"},
      {"1.2.3", "unknown"},
      {"1.2.3.256", "unknown"},
      {"01.2.3.4", "unknown"},
      {"1.2.3.4 ", "unknown"},
      {"1.2.3.4\0junk"s, "unknown"},
      {"1:2:3:4:5:6:7:8:9", "unknown"},
      {"12345::1", "unknown"},
      // Shared address space, both ends of the /10 and just outside it.
      {"100.64.0.1", "cgnat-v4"},
      {"100.127.255.254", "cgnat-v4"},
      {"::ffff:100.127.255.254", "cgnat-v4"},
      {"100.63.255.255", "public-v4"},
      {"100.128.0.1", "public-v4"},
      // Loopback.
      {"127.0.0.1", "loopback-v4"},
      {"127.255.255.255", "loopback-v4"},
      {"::ffff:127.0.0.1", "loopback-v4"},
      {"[::1]", "loopback-v6"},
      {"::1", "loopback-v6"},
      {"[[::1]]", "loopback-v6"},
      {"0:0:0:0:0:0:0:1", "loopback-v6"},
      // Link-local.
      {"169.254.10.20", "link-local-v4"},
      {"169.255.0.1", "public-v4"},
      {"fe80::1%en0", "link-local-v6"},
      {"[FE80::1%25en0]", "link-local-v6"},
      {"febf::1", "link-local-v6"},
      {"fec0::1", "public-v6"},
      // Private ranges and unique local addresses.
      {"10.1.2.3", "lan-v4"},
      {"172.16.0.0", "lan-v4"},
      {"172.31.0.1", "lan-v4"},
      {"192.168.1.5", "lan-v4"},
      {"::FFFF:192.168.1.5", "lan-v4"},
      {"172.15.255.255", "public-v4"},
      {"172.32.0.1", "public-v4"},
      {"192.169.0.1", "public-v4"},
      {"fd12::1", "lan-v6"},
      {"fc00::", "lan-v6"},
      {"fbff:ffff::1", "public-v6"},
      // Everything else is public, unspecified, broadcast and multicast included.
      {"0.0.0.0", "public-v4"},
      {"255.255.255.255", "public-v4"},
      {"224.0.0.251", "public-v4"},
      {"203.0.113.7", "public-v4"},
      {"::", "public-v6"},
      {"2001:db8::1", "public-v6"},
      {"ff02::fb", "public-v6"},
      {"::ffff:0:0", "public-v4"},         // the mapped form of 0.0.0.0
      {"::127.0.0.1", "public-v6"},        // IPv4-compatible, not mapped
      {"64:ff9b::10.0.0.1", "public-v6"},  // NAT64, not mapped
  };
  for (const ClassCase& c : cases) {
    EXPECT_EQ(addressClass(c.address), c.want) << "address \"" << c.address << "\"";
  }
}

}  // namespace
}  // namespace lunvo
