// Sending datagrams: from the address the client wrote to, in GSO batches,
// and kept for POLLOUT when the socket's buffer is full.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "h3/endpoint.h"

namespace lunvo::h3 {

namespace {

// Datagrams kept while the socket's send buffer is full: a few batches.
constexpr std::size_t kMaxParkedBytes = 512 * 1024;

bool IsUnspecified(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr == htonl(INADDR_ANY);
  }
  if (sa->sa_family == AF_INET6) {
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  }
  return false;
}

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS; }

}  // namespace

ngtcp2_path PathOf(const Connection::Address& local, const Connection::Address& remote) {
  return ngtcp2_path{{const_cast<sockaddr*>(local.sa()), local.len},
                     {const_cast<sockaddr*>(remote.sa()), remote.len},
                     nullptr};
}

void CopyAddress(Connection::Address& to, const ngtcp2_addr& from) {
  std::memcpy(&to.storage, from.addr, from.addrlen);
  to.len = from.addrlen;
}

bool Endpoint::SendNow(std::span<const std::uint8_t> packet, const ngtcp2_path& path,
                       std::size_t segment) {
  iovec iov{const_cast<std::uint8_t*>(packet.data()), packet.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(std::uint16_t))] =
      {};
  msghdr msg{};
  msg.msg_name = path.remote.addr;
  msg.msg_namelen = path.remote.addrlen;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::size_t used = 0;
  auto next = [&](int level, int type, const void* data, std::size_t len) {
    auto* cm = reinterpret_cast<cmsghdr*>(control + used);
    cm->cmsg_level = level;
    cm->cmsg_type = type;
    cm->cmsg_len = CMSG_LEN(len);
    std::memcpy(CMSG_DATA(cm), data, len);
    used += CMSG_SPACE(len);
  };
  // The source address: the one the client wrote to, when we are bound to
  // all of them (RFC 9000 §9 has the client see one server address).
  const sockaddr* src = path.local.addr;
  if (config_.server && IsUnspecified(local_.sa()) && src != nullptr && !IsUnspecified(src)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(src);
    if (src->sa_family == AF_INET6 && !IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      in6_pktinfo pi{};
      pi.ipi6_addr = in6->sin6_addr;
      next(IPPROTO_IPV6, IPV6_PKTINFO, &pi, sizeof pi);
    } else {
      in_pktinfo pi{};
      if (src->sa_family == AF_INET) {
        pi.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(src)->sin_addr;
      } else {
        std::memcpy(&pi.ipi_spec_dst, &in6->sin6_addr.s6_addr[12], 4);
      }
      next(IPPROTO_IP, IP_PKTINFO, &pi, sizeof pi);
    }
  }
  const bool gso = segment != 0 && packet.size() > segment;
  if (gso) {
    const auto seg = static_cast<std::uint16_t>(segment);
    next(SOL_UDP, UDP_SEGMENT, &seg, sizeof seg);
  }
  msg.msg_control = used > 0 ? control : nullptr;
  msg.msg_controllen = used;
  ssize_t n;
  while ((n = ::sendmsg(fd_, &msg, 0)) < 0 && errno == EINTR) {
  }
  if (n >= 0) return true;
  if (WouldBlock(errno)) return false;
  if (gso && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
    gso_ = false;  // no GSO here: one datagram at a time from now on
    return false;
  }
  // Any other error concerns this datagram only (an unreachable peer and
  // the like); QUIC's loss recovery copes.
  return true;
}

std::size_t Endpoint::TrySend(std::span<const std::uint8_t> packet, const ngtcp2_path& path,
                              std::size_t segment, bool singles) {
  if (!singles && (gso_ || segment == 0 || packet.size() <= segment)) {
    if (SendNow(packet, path, segment)) return packet.size();
    if (gso_ || segment == 0 || packet.size() <= segment) return 0;  // blocked
    // GSO turned out missing: once more, one datagram at a time.
  }
  for (std::size_t off = 0; off < packet.size(); off += segment) {
    if (!SendNow(packet.subspan(off, std::min(segment, packet.size() - off)), path, 0)) return off;
  }
  return packet.size();
}

void Endpoint::Park(std::span<const std::uint8_t> packet, const ngtcp2_path& path,
                    std::size_t segment) {
  if (parked_bytes_ + packet.size() > kMaxParkedBytes) {
    ++send_dropped_;
    return;
  }
  if (parked_.empty()) ++send_blocked_;
  Parked& p = parked_.emplace_back();
  p.bytes.assign(packet.begin(), packet.end());
  p.segment = segment;
  CopyAddress(p.local, path.local);
  CopyAddress(p.remote, path.remote);
  parked_bytes_ += packet.size();
}

bool Endpoint::Send(std::span<const std::uint8_t> packet, const ngtcp2_path& path,
                    std::size_t segment) {
  if (packet.empty()) return true;
  // Nothing overtakes what already waits for the socket.
  if (Blocked()) {
    Park(packet, path, segment);
    return false;
  }
  const std::size_t sent = TrySend(packet, path, segment);
  if (sent == packet.size()) return true;
  // A full socket buffer: the rest waits for POLLOUT instead of being lost
  // (ngtcp2 already counts it as sent).
  Park(packet.subspan(sent), path, segment);
  return false;
}

void Endpoint::FlushBlocked() {
  while (!parked_.empty()) {
    Parked& p = parked_.front();
    const ngtcp2_path path = PathOf(p.local, p.remote);
    std::size_t sent = TrySend(p.bytes, path, p.segment);
    if (sent == 0 && p.segment != 0 && p.bytes.size() > p.segment) {
      // A batch larger than the socket buffer can ever take at once (a
      // small SO_SNDBUF) goes one datagram at a time.
      sent = TrySend(p.bytes, path, p.segment, true);
    }
    parked_bytes_ -= sent;
    if (sent < p.bytes.size()) {
      p.bytes.erase(p.bytes.begin(), p.bytes.begin() + static_cast<std::ptrdiff_t>(sent));
      return;
    }
    parked_.pop_front();
  }
}

// --- connections ---

}  // namespace lunvo::h3
