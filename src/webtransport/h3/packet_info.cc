#define __APPLE_USE_RFC_3542 1  // IPV6_RECVPKTINFO and in6_pktinfo on macOS

#include "packet_info.h"

#include <netinet/in.h>

#include <cstring>

namespace lunvo::webtransport::h3::udp {

namespace {

void SetIpv4(int family, sockaddr_storage& local, const in_addr& a) {
  if (family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&local)->sin_addr = a;
  } else {
    // An IPv4 packet on a dual-stack socket: the IPv4-mapped address.
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
    std::memset(&in6->sin6_addr, 0, sizeof in6->sin6_addr);
    in6->sin6_addr.s6_addr[10] = in6->sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&in6->sin6_addr.s6_addr[12], &a, 4);
  }
}

}  // namespace

void EnablePacketInfo(int fd, int family) {
  const int on = 1;
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
  }
#if defined(IP_RECVPKTINFO)
  ::setsockopt(fd, IPPROTO_IP, IP_RECVPKTINFO, &on, sizeof on);
#elif defined(IP_PKTINFO)
  ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
#else
  ::setsockopt(fd, IPPROTO_IP, IP_RECVDSTADDR, &on, sizeof on);
#endif
}

bool ReadDestination(const cmsghdr* cm, int family, sockaddr_storage& local) {
#if defined(IP_PKTINFO)
  if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
    in_pktinfo pi;
    std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
    SetIpv4(family, local, pi.ipi_addr);
    return true;
  }
#else
  if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_RECVDSTADDR) {
    in_addr a;
    std::memcpy(&a, CMSG_DATA(cm), sizeof a);
    SetIpv4(family, local, a);
    return true;
  }
#endif
  if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO) {
    in6_pktinfo pi;
    std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
    reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr = pi.ipi6_addr;
    return true;
  }
  return false;
}

bool ControlWriter::Add(int level, int type, const void* data, std::size_t len) {
  if (used_ + CMSG_SPACE(len) > room_) return false;
  auto* cm = reinterpret_cast<cmsghdr*>(buf_ + used_);
  cm->cmsg_level = level;
  cm->cmsg_type = type;
  cm->cmsg_len = CMSG_LEN(len);
  std::memcpy(CMSG_DATA(cm), data, len);
  used_ += CMSG_SPACE(len);
  return true;
}

void AddSource(ControlWriter& out, const sockaddr* src) {
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(src);
  if (src->sa_family == AF_INET6 && !IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    in6_pktinfo pi{};
    pi.ipi6_addr = in6->sin6_addr;
    out.Add(IPPROTO_IPV6, IPV6_PKTINFO, &pi, sizeof pi);
    return;
  }
  in_addr a;
  if (src->sa_family == AF_INET) {
    a = reinterpret_cast<const sockaddr_in*>(src)->sin_addr;
  } else {
    std::memcpy(&a, &in6->sin6_addr.s6_addr[12], 4);
  }
#if defined(IP_PKTINFO)
  in_pktinfo pi{};
  pi.ipi_spec_dst = a;
  out.Add(IPPROTO_IP, IP_PKTINFO, &pi, sizeof pi);
#else
  out.Add(IPPROTO_IP, IP_SENDSRCADDR, &a, sizeof a);
#endif
}

}  // namespace lunvo::webtransport::h3::udp
