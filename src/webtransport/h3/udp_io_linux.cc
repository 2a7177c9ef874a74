// Linux: recvmmsg with UDP GRO, UDP GSO, SO_TIMESTAMPNS, forced buffer
// sizes and the error queue.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "packet_info.h"
#include "udp_io.h"

#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace lunvo::webtransport::h3::udp {

const bool kSegmentsSends = true;
const bool kDrainsErrorQueue = true;

namespace {

// Raises a socket buffer, past the system maximum where we are allowed to.
void RaiseBuffer(int fd, int force_opt, int opt, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, force_opt, &bytes, sizeof bytes) == 0) return;
  ::setsockopt(fd, SOL_SOCKET, opt, &bytes, sizeof bytes);
}

void ReadControl(RxBuffer& d, const msghdr& h, int family) {
  d.segment = 0;
  d.kernel_time = 0;
  for (const cmsghdr* cm = CMSG_FIRSTHDR(&h); cm != nullptr;
       cm = CMSG_NXTHDR(const_cast<msghdr*>(&h), const_cast<cmsghdr*>(cm))) {
    if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_TIMESTAMPNS) {
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(cm), sizeof ts);
      d.kernel_time = std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
    } else if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_GRO) {
      int seg = 0;
      std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
      d.segment = static_cast<std::size_t>(seg);
    } else {
      ReadDestination(cm, family, d.local);
    }
  }
}

}  // namespace

void SetBufferSizes(int fd, int bytes) {
  RaiseBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, bytes);
  RaiseBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, bytes);
}

void EnableReceiveInfo(int fd, int family) {
  const int on = 1;
  EnablePacketInfo(fd, family);
  // Coalesced receive where the kernel has it; absent, datagrams come one
  // by one as before.
  ::setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

int Receive(int fd, std::span<RxBuffer> bufs, const sockaddr_storage& local, int family) {
  assert(bufs.size() <= kRxBatch);
  std::array<mmsghdr, kRxBatch> msgs;
  std::array<iovec, kRxBatch> iovs;
  for (std::size_t i = 0; i < bufs.size(); ++i) {
    RxBuffer& d = bufs[i];
    iovs[i] = iovec{d.buf.data(), d.buf.size()};
    msghdr& h = msgs[i].msg_hdr;
    h = msghdr{};
    h.msg_name = &d.from;
    h.msg_namelen = sizeof d.from;
    h.msg_iov = &iovs[i];
    h.msg_iovlen = 1;
    h.msg_control = d.control.data();
    h.msg_controllen = d.control.size();
    msgs[i].msg_len = 0;
  }
  const int n = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(bufs.size()), MSG_DONTWAIT,
                           nullptr);
  for (int i = 0; i < n; ++i) {
    RxBuffer& d = bufs[i];
    d.len = msgs[i].msg_len;
    d.from_len = msgs[i].msg_hdr.msg_namelen;
    d.local = local;
    ReadControl(d, msgs[i].msg_hdr, family);
  }
  return n;
}

ssize_t Send(int fd, std::span<const std::uint8_t> packet, const sockaddr* to, socklen_t to_len,
             const sockaddr* source, std::size_t segment) {
  iovec iov{const_cast<std::uint8_t*>(packet.data()), packet.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(std::uint16_t))] =
      {};
  ControlWriter out(control, sizeof control);
  if (source != nullptr) AddSource(out, source);
  if (segment != 0 && packet.size() > segment) {
    const auto seg = static_cast<std::uint16_t>(segment);
    out.Add(SOL_UDP, UDP_SEGMENT, &seg, sizeof seg);
  }
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to);
  msg.msg_namelen = to_len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = out.used() > 0 ? control : nullptr;
  msg.msg_controllen = out.used();
  ssize_t n;
  while ((n = ::sendmsg(fd, &msg, 0)) < 0 && errno == EINTR) {
  }
  return n;
}

void ClearError(int fd, RxBuffer& scratch) {
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  // The error queue (IP_RECVERR and the like) is emptied too, within a
  // bound: what it reports concerns single peers, not the socket.
  for (int i = 0; i < 64; ++i) {
    iovec iov{scratch.buf.data(), scratch.buf.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = scratch.control.data();
    msg.msg_controllen = scratch.control.size();
    if (::recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) break;
  }
}

}  // namespace lunvo::webtransport::h3::udp
