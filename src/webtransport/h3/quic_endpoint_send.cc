// Sending datagrams: from the address the client wrote to, in GSO batches,
// and kept for POLLOUT when the socket's buffer is full.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quic_endpoint.h"
#include "udp_io.h"

namespace lunvo::webtransport::h3 {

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
  // The source address: the one the client wrote to, when we are bound to
  // all of them (RFC 9000 §9 has the client see one server address).
  const sockaddr* src = path.local.addr;
  const bool from_src =
      config_.server && IsUnspecified(local_.sa()) && src != nullptr && !IsUnspecified(src);
  const bool gso = segment != 0 && packet.size() > segment;
  const ssize_t n = udp::Send(fd_, packet, path.remote.addr, path.remote.addrlen,
                              from_src ? src : nullptr, segment);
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

}  // namespace lunvo::webtransport::h3
