// Plain POSIX: one datagram per recvmsg and per sendmsg, SO_TIMESTAMP,
// buffer sizes as the system allows them, and SO_ERROR for a pending error.
#define __APPLE_USE_RFC_3542 1  // in6_pktinfo on macOS

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cassert>
#include <cerrno>
#include <cstring>

#include "packet_info.h"
#include "udp_io.h"

namespace lunvo::webtransport::h3::udp {

const bool kSegmentsSends = false;
const bool kDrainsErrorQueue = false;

namespace {

void ReadControl(RxBuffer& d, const msghdr& h, int family) {
  d.segment = 0;
  d.kernel_time = 0;
  for (const cmsghdr* cm = CMSG_FIRSTHDR(&h); cm != nullptr;
       cm = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(cm))) {
    if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_TIMESTAMP) {
      timeval tv;
      std::memcpy(&tv, CMSG_DATA(cm), sizeof tv);
      d.kernel_time = std::int64_t{tv.tv_sec} * 1'000'000'000 + std::int64_t{tv.tv_usec} * 1000;
    } else {
      ReadDestination(cm, family, d.local);
    }
  }
}

}  // namespace

void SetBufferSizes(int fd, int bytes) {
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

void EnableReceiveInfo(int fd, int family) {
  const int on = 1;
  EnablePacketInfo(fd, family);
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
}

int Receive(int fd, std::span<RxBuffer> bufs, const sockaddr_storage& local, int family) {
  assert(bufs.size() <= kRxBatch);
  int n = 0;
  for (RxBuffer& d : bufs) {
    iovec iov{d.buf.data(), d.buf.size()};
    msghdr h{};
    h.msg_name = &d.from;
    h.msg_namelen = sizeof d.from;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = d.control.data();
    h.msg_controllen = static_cast<decltype(h.msg_controllen)>(d.control.size());
    const ssize_t got = ::recvmsg(fd, &h, MSG_DONTWAIT);
    // What ends a batch that has begun (nothing more waiting, an error)
    // is for the next call, as recvmmsg has it.
    if (got < 0) return n > 0 ? n : -1;
    d.len = static_cast<std::size_t>(got);
    d.from_len = h.msg_namelen;
    d.local = local;
    ReadControl(d, h, family);
    ++n;
  }
  return n;
}

ssize_t Send(int fd, std::span<const std::uint8_t> packet, const sockaddr* to, socklen_t to_len,
             const sockaddr* source, std::size_t segment) {
  if (segment != 0 && packet.size() > segment) {
    errno = EOPNOTSUPP;  // no sending of several datagrams at once here
    return -1;
  }
  iovec iov{const_cast<std::uint8_t*>(packet.data()), packet.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  ControlWriter out(control, sizeof control);
  if (source != nullptr) AddSource(out, source);
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to);
  msg.msg_namelen = to_len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = out.used() > 0 ? control : nullptr;
  msg.msg_controllen = static_cast<decltype(msg.msg_controllen)>(out.used());
  ssize_t n;
  while ((n = ::sendmsg(fd, &msg, 0)) < 0 && errno == EINTR) {
  }
  return n;
}

void ClearError(int fd, RxBuffer&) {
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
}

}  // namespace lunvo::webtransport::h3::udp
