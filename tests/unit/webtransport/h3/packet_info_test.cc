// Packet info: the destination address read from a received datagram's
// control data, and the source address written into a sent one's, in the
// form this system defines.
#include "packet_info.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <array>
#include <cstring>
#include <string>

namespace lunvo::webtransport::h3::udp {
namespace {

sockaddr_storage Address(int family, const char* ip, std::uint16_t port) {
  sockaddr_storage ss{};
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, ip, &in->sin_addr);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &in6->sin6_addr);
  }
  return ss;
}

std::string Text(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  std::uint16_t port;
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    port = ntohs(in->sin_port);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    port = ntohs(in6->sin6_port);
  }
  return std::string(buf) + " port " + std::to_string(port);
}

// What a sender writes as its source comes back, when read as a
// destination, as the same address: both sides use one form per family.
struct Case {
  const char* name;
  int source_family;
  const char* source;
  int socket_family;  // of the receiving socket's own address
  const char* bound;
  const char* want;
};

TEST(PacketInfo, SourceWrittenIsDestinationRead) {
  const Case cases[] = {
      {"IPv4 on an IPv4 socket", AF_INET, "192.0.2.7", AF_INET, "0.0.0.0", "192.0.2.7 port 4433"},
      {"IPv4 on a dual-stack socket", AF_INET, "192.0.2.7", AF_INET6, "::",
       "::ffff:192.0.2.7 port 4433"},
      {"IPv4-mapped on a dual-stack socket", AF_INET6, "::ffff:198.51.100.1", AF_INET6, "::",
       "::ffff:198.51.100.1 port 4433"},
      {"IPv6", AF_INET6, "2001:db8::5", AF_INET6, "::", "2001:db8::5 port 4433"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const sockaddr_storage src = Address(c.source_family, c.source, 9);
    alignas(cmsghdr) std::array<char, 128> control{};
    ControlWriter out(control.data(), control.size());
    AddSource(out, reinterpret_cast<const sockaddr*>(&src));
    ASSERT_GT(out.used(), 0u);

    msghdr h{};
    h.msg_control = control.data();
    h.msg_controllen = out.used();
    sockaddr_storage local = Address(c.socket_family, c.bound, 4433);
    int found = 0;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm != nullptr; cm = CMSG_NXTHDR(&h, cm)) {
      // The sending form of IPv4 (IP_PKTINFO's ipi_spec_dst) is read back
      // as the receiving one (ipi_addr) by copying it over.
#if defined(IP_PKTINFO)
      if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
        in_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
        pi.ipi_addr = pi.ipi_spec_dst;
        std::memcpy(CMSG_DATA(cm), &pi, sizeof pi);
      }
#endif
      if (ReadDestination(cm, c.socket_family, local)) ++found;
    }
    EXPECT_EQ(found, 1);
    EXPECT_EQ(Text(local), c.want);
  }
}

TEST(PacketInfo, OtherControlMessagesAreNotDestinations) {
  alignas(cmsghdr) std::array<char, 64> control{};
  ControlWriter out(control.data(), control.size());
  const int value = 1;
  ASSERT_TRUE(out.Add(SOL_SOCKET, SO_TIMESTAMP, &value, sizeof value));
  msghdr h{};
  h.msg_control = control.data();
  h.msg_controllen = out.used();
  sockaddr_storage local = Address(AF_INET, "0.0.0.0", 1);
  EXPECT_FALSE(ReadDestination(CMSG_FIRSTHDR(&h), AF_INET, local));
  EXPECT_EQ(Text(local), "0.0.0.0 port 1");
}

TEST(PacketInfo, WriterRefusesWhatDoesNotFit) {
  alignas(cmsghdr) std::array<char, 64> control{};
  ControlWriter out(control.data(), CMSG_SPACE(sizeof(int)));
  const int value = 1;
  EXPECT_TRUE(out.Add(SOL_SOCKET, SO_TIMESTAMP, &value, sizeof value));
  EXPECT_FALSE(out.Add(SOL_SOCKET, SO_TIMESTAMP, &value, sizeof value));
  EXPECT_EQ(out.used(), CMSG_SPACE(sizeof(int)));
}

}  // namespace
}  // namespace lunvo::webtransport::h3::udp
