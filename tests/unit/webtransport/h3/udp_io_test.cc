// The UDP socket calls of this build's form, over loopback: what is sent
// arrives datagram by datagram, with its destination address and the
// kernel's receive time, however the form batches and coalesces.
#include "udp_io.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace lunvo::webtransport::h3::udp {
namespace {

struct Bound {
  UniqueFd fd;
  sockaddr_storage addr{};
  socklen_t len = sizeof(sockaddr_in);
};

Bound BindLoopback(const char* ip) {
  Bound b;
  b.fd.reset(::socket(AF_INET, SOCK_DGRAM, 0));
  auto* in = reinterpret_cast<sockaddr_in*>(&b.addr);
  in->sin_family = AF_INET;
  inet_pton(AF_INET, ip, &in->sin_addr);
  EXPECT_EQ(::bind(b.fd.get(), reinterpret_cast<sockaddr*>(&b.addr), b.len), 0);
  EXPECT_EQ(::getsockname(b.fd.get(), reinterpret_cast<sockaddr*>(&b.addr), &b.len), 0);
  return b;
}

std::string Ip(const sockaddr_storage& ss) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  return buf;
}

// Reads until `want` datagrams came (coalesced runs split as the endpoint
// splits them); each one's payload, checking every message's details.
std::vector<std::string> ReadDatagrams(const Bound& server, std::size_t want) {
  auto bufs = std::make_unique<RxBuffer[]>(kRxBatch);
  std::vector<std::string> got;
  while (got.size() < want) {
    pollfd p{server.fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 10'000) != 1) break;
    const int n = Receive(server.fd.get(), {bufs.get(), kRxBatch}, server.addr, AF_INET);
    EXPECT_GT(n, 0) << std::strerror(errno);
    for (int i = 0; i < n; ++i) {
      const RxBuffer& d = bufs[i];
      EXPECT_EQ(Ip(d.local), "127.0.0.1");
      EXPECT_EQ(d.from_len, sizeof(sockaddr_in));
      EXPECT_EQ(Ip(d.from), "127.0.0.1");
      EXPECT_GT(d.kernel_time, 0);
      const std::size_t seg = d.segment == 0 ? d.len : d.segment;
      for (std::size_t off = 0; off < d.len; off += seg) {
        got.emplace_back(reinterpret_cast<const char*>(d.buf.data()) + off,
                         std::min(seg, d.len - off));
      }
    }
  }
  return got;
}

TEST(UdpIo, ReceivesEachDatagramWithItsDestination) {
  Bound server = BindLoopback("0.0.0.0");
  SetBufferSizes(server.fd.get(), 1 << 20);
  EnableReceiveInfo(server.fd.get(), AF_INET);
  Bound client = BindLoopback("127.0.0.1");
  auto* to = reinterpret_cast<sockaddr_in*>(&server.addr);
  sockaddr_in dest = *to;
  inet_pton(AF_INET, "127.0.0.1", &dest.sin_addr);
  const std::vector<std::string> sent = {std::string(100, 'a'), std::string(300, 'b'),
                                         std::string(20, 'c')};
  for (const std::string& s : sent) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    ASSERT_EQ(Send(client.fd.get(), {p, s.size()}, reinterpret_cast<sockaddr*>(&dest),
                   sizeof dest, nullptr, 0),
              static_cast<ssize_t>(s.size()));
  }
  EXPECT_EQ(ReadDatagrams(server, sent.size()), sent);
}

TEST(UdpIo, SegmentedSendWhereTheSystemHasIt) {
  Bound server = BindLoopback("0.0.0.0");
  EnableReceiveInfo(server.fd.get(), AF_INET);
  Bound client = BindLoopback("0.0.0.0");
  sockaddr_in dest = *reinterpret_cast<sockaddr_in*>(&server.addr);
  inet_pton(AF_INET, "127.0.0.1", &dest.sin_addr);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &source.sin_addr);
  const std::string batch = std::string(100, 'x') + std::string(100, 'y') + std::string(40, 'z');
  const auto* p = reinterpret_cast<const std::uint8_t*>(batch.data());
  const ssize_t n = Send(client.fd.get(), {p, batch.size()}, reinterpret_cast<sockaddr*>(&dest),
                         sizeof dest, reinterpret_cast<sockaddr*>(&source), 100);
  if (!kSegmentsSends) {
    EXPECT_EQ(n, -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    return;
  }
  if (n < 0 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
    GTEST_SKIP() << "this kernel has no UDP GSO";
  }
  ASSERT_EQ(n, static_cast<ssize_t>(batch.size())) << std::strerror(errno);
  EXPECT_EQ(ReadDatagrams(server, 3), (std::vector<std::string>{std::string(100, 'x'),
                                                                 std::string(100, 'y'),
                                                                 std::string(40, 'z')}));
}

}  // namespace
}  // namespace lunvo::webtransport::h3::udp
