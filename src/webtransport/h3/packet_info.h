// Packet info: the local address a datagram came to, and the one an answer
// leaves from, for a socket bound to every address. Each system's form is
// picked by what it defines: IPV6_RECVPKTINFO (RFC 3542) for IPv6, and
// IP_PKTINFO, else IP_RECVDSTADDR / IP_SENDSRCADDR, for IPv4. On macOS the
// RFC 3542 names need __APPLE_USE_RFC_3542 before the system headers; the
// .cc files that use them define it.
#pragma once

#include <sys/socket.h>

#include <cstddef>

namespace lunvo::webtransport::h3::udp {

// Asks for each datagram's destination address on a socket of this family
// (an IPv6 socket gets its IPv4 packets' too).
void EnablePacketInfo(int fd, int family);

// When cm carries a destination address, writes it into local (a socket
// address of family, the port kept; an IPv4 address on an IPv6 socket as
// its IPv4-mapped form) and returns true.
bool ReadDestination(const cmsghdr* cm, int family, sockaddr_storage& local);

// Appends control messages to a sendmsg's control buffer.
class ControlWriter {
 public:
  ControlWriter(char* buf, std::size_t room) : buf_(buf), room_(room) {}
  // False, and nothing written, when it does not fit.
  bool Add(int level, int type, const void* data, std::size_t len);
  std::size_t used() const { return used_; }

 private:
  char* buf_;
  std::size_t room_;
  std::size_t used_ = 0;
};

// Sends from src (IPv4, IPv6, or IPv4-mapped IPv6) instead of the socket's
// own address.
void AddSource(ControlWriter& out, const sockaddr* src);

}  // namespace lunvo::webtransport::h3::udp
