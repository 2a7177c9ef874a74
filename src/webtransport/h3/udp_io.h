// The UDP socket calls of the QUIC loop. udp_io_linux.cc reads in batches
// (recvmmsg) with coalesced receive (UDP GRO), sends batches of datagrams in
// one call (UDP GSO), takes the kernel's receive time in nanoseconds, raises
// buffers past the system maximum where allowed and empties the socket's
// error queue. udp_io_posix.cc does the same with plain POSIX calls: one
// datagram per recvmsg and per sendmsg, SO_TIMESTAMP, plain buffer sizes,
// SO_ERROR only. CMake builds one of them (LUNVO_PORTABLE_IO); this header
// is the same for both.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace lunvo::webtransport::h3::udp {

// What this build's form does, for the caller and for tests that stage one
// of the Linux features.
extern const bool kSegmentsSends;     // several datagrams in one send (GSO)
extern const bool kDrainsErrorQueue;  // ClearError reads the error queue off

// Receive buffers read at most this many messages per Receive.
inline constexpr std::size_t kRxBatch = 16;
// One message: a datagram, or with coalesced receive a run of same-sized
// datagrams of up to 64 KiB.
inline constexpr std::size_t kRxBuffer = 65536;

struct RxBuffer {
  std::array<std::uint8_t, kRxBuffer> buf;
  sockaddr_storage from;
  alignas(cmsghdr) std::array<char, 256> control;
  // Set by Receive.
  std::size_t len;          // bytes of buf
  socklen_t from_len;       // of from
  std::size_t segment;      // size of each coalesced datagram; 0: one datagram
  std::int64_t kernel_time; // wall clock at the kernel's receive, ns; 0: unknown
  sockaddr_storage local;   // the local address the datagram came to
};

// Sizes both socket buffers to bytes, past the system maximum where the
// process may.
void SetBufferSizes(int fd, int bytes);

// Asks for each datagram's destination address (see packet_info.h),
// coalesced receive where there is one, and the kernel's receive time.
void EnableReceiveInfo(int fd, int family);

// Reads up to bufs.size() (at most kRxBatch) waiting messages without
// blocking. local: the socket's own address, of family, which each
// message's destination address overrides. Returns how many were read, or
// -1 with errno set when none was.
int Receive(int fd, std::span<RxBuffer> bufs, const sockaddr_storage& local, int family);

// Sends packet to `to`, from `source` unless it is null; with segment set
// and packet longer than it, as datagrams of segment bytes each (the last
// may be shorter) in one call, which only a system with kSegmentsSends
// takes (elsewhere: -1, EOPNOTSUPP). Returns what sendmsg returns, errno
// set; retried on EINTR.
ssize_t Send(int fd, std::span<const std::uint8_t> packet, const sockaddr* to, socklen_t to_len,
             const sockaddr* source, std::size_t segment);

// Clears an error pending on the socket (an ICMP report, say), which poll
// reports until it is read; scratch is reused as receive space.
void ClearError(int fd, RxBuffer& scratch);

}  // namespace lunvo::webtransport::h3::udp
