// The server under floods, with small limits so that each case runs in a
// moment: new clients refused while the loop is behind, stateless resets
// shared out by source, request streams that never bring their headers,
// memory given back once a flood has gone, and the loop's deadline heap.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <map>
#include <random>

#include "deadline_heap.h"
#include "h3_wire.h"
#include "quic_connection.h"
#include "server_fixture.h"

namespace lunvo::webtransport::h3::testing {
namespace {

// One round trip on the pair's own stream.
::testing::AssertionResult Echo(Pair& p) {
  std::vector<std::uint8_t> got(4);
  if (!p.cst->Write(Bytes("ping")) || !p.sst->ReadFull(got) || !p.sst->Write(got) ||
      !p.cst->ReadFull(got) || got != Bytes("ping")) {
    return ::testing::AssertionFailure() << "no echo";
  }
  return ::testing::AssertionSuccess();
}

// A loop that is busy (here: a request handler that takes its time) while
// new clients arrive: their Initials wait in the socket past the limit, and
// while others wait behind them they are refused at once when the loop
// comes back to them; the session that was already there is served as
// before.
TEST(Busy, LateClientsAreRefusedAndEstablishedSessionsGoOn) {
  std::promise<void> handler_started;
  std::atomic<bool> slow{false};
  ServerOptions options;
  options.max_initial_wait = std::chrono::milliseconds(50);
  options.busy_backlog = 1;
  ServerFixture* fxp = nullptr;
  ServerFixture fx(
      [&](Request& req) {
        if (req.path == "/slow" && !slow.exchange(true)) {
          handler_started.set_value();
          std::this_thread::sleep_for(400ms);  // the loop is held on purpose
          return 404;
        }
        auto s = req.Upgrade();
        if (!s) return 400;
        fxp->sessions.Push(*s);
        return 200;
      },
      options);
  fxp = &fx;
  Pair p = MakePair(fx);
  ASSERT_TRUE(p.sst);

  auto blocker = fx.Connect();
  ASSERT_TRUE(blocker);
  auto held = std::async(std::launch::async, [&] {
    return blocker->SendRequest({{":method", "GET"},
                                 {":scheme", "https"},
                                 {":authority", blocker->authority()},
                                 {":path", "/slow"}},
                                kWait);
  });
  handler_started.get_future().wait();
  // Meanwhile: new clients, and the established session's next message.
  std::vector<std::future<Result<std::unique_ptr<Client>>>> late;
  for (int i = 0; i < 3; ++i) {
    late.push_back(std::async(std::launch::async,
                              [&] { return Client::Connect("127.0.0.1", fx.port(), {}, kWait); }));
  }
  EXPECT_TRUE(Echo(p));
  int refused = 0, connected = 0;
  for (auto& f : late) {
    auto c = f.get();
    if (c) {
      ++connected;
      continue;
    }
    EXPECT_NE(c.error().text().find("transport error 0x2"), std::string::npos) << c.error().text();
    ++refused;
  }
  EXPECT_GE(refused, 2);
  EXPECT_LE(connected, 1);
  auto r = held.get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 404);
  auto stats = fx.server().Stats();
  ASSERT_TRUE(stats);
  EXPECT_GE(stats->refused_busy, 2u);
  // The loop has caught up: the next client gets in.
  EXPECT_TRUE(fx.Connect());
}

// A UDP socket on a loopback address of its own that sends junk and counts
// what comes back.
class RawSource {
 public:
  explicit RawSource(const char* address) {
    fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, address, &local.sin_addr);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    timeval tv{0, 200 * 1000};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // A short-header packet for a connection the server does not have.
  void SendJunk(std::uint16_t port) {
    std::vector<std::uint8_t> packet(60);
    packet[0] = 0x40;
    for (std::size_t i = 1; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(rng_());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
             sizeof to);
  }
  // Datagrams that come back until none has for a while.
  int Received() {
    int n = 0;
    std::uint8_t buf[2048];
    while (::recv(fd_.get(), buf, sizeof buf, 0) > 0) ++n;
    return n;
  }

 private:
  UniqueFd fd_;
  std::mt19937 rng_{7};
};

TEST(StatelessResets, OneSourceSpendsOnlyItsShare) {
  ServerFixture fx;
  RawSource junk("127.0.0.3"), lost("127.0.0.4");
  for (int i = 0; i < 60; ++i) junk.SendJunk(fx.port());
  const int to_junk = junk.Received();
  EXPECT_GE(to_junk, 1);
  EXPECT_LT(to_junk, 30);  // a tenth of the server's budget, and what refilled meanwhile
  // Another source (a genuine peer that lost its connection) still gets its reset.
  lost.SendJunk(fx.port());
  EXPECT_EQ(lost.Received(), 1);
}

std::vector<std::uint8_t> UnknownFrame() {
  std::vector<std::uint8_t> out;
  AppendFrameHeader(out, 0x21 + 0x1f * 3, 8);  // a reserved type (RFC 9114 §7.2.8)
  out.resize(out.size() + 8, 0x5a);
  return out;
}

std::vector<std::uint8_t> PartialHeaders() {
  std::vector<std::uint8_t> out;
  AppendFrameHeader(out, kFrameHeaders, 100);
  out.resize(out.size() + 10, 0);
  return out;
}

struct NoHeadersCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  bool fin;
  // The headers' deadline: long where the stream's end alone must free it.
  std::chrono::nanoseconds header_timeout;
};

void PrintTo(const NoHeadersCase& c, std::ostream* os) { *os << c.name; }

class RequestWithoutHeaders : public ::testing::TestWithParam<NoHeadersCase> {};

// On a connection that carries a session (so keep-alives hold it open),
// request streams that never bring a whole header section give the peer
// its stream credit back: far more of them than its limit of 16 open one
// after another, and the session's stream still echoes.
TEST_P(RequestWithoutHeaders, GivesItsStreamSlotBack) {
  const NoHeadersCase& c = GetParam();
  ServerOptions options;
  options.request_header_timeout = c.header_timeout;
  ServerFixture fx({}, options);
  Pair p = MakePair(fx);
  ASSERT_TRUE(p.sst);
  for (int i = 0; i < 40; ++i) {
    auto id = p.client->OpenRawStream(true, c.bytes, c.fin, kWait);
    ASSERT_TRUE(id) << "stream " << i << ": " << id.error().text();
  }
  EXPECT_TRUE(Echo(p));
  EXPECT_TRUE(Eventually([&] {
    auto stats = fx.server().Stats();
    return stats && stats->streams <= 3 + 3 + 2;  // HTTP/3 streams, CONNECT, echo
  }));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RequestWithoutHeaders,
    ::testing::Values(NoHeadersCase{"UnknownFramesThenFin", UnknownFrame(), true, 1min},
                      NoHeadersCase{"PartOfHeadersThenFin", PartialHeaders(), true, 1min},
                      NoHeadersCase{"FinAlone", {}, true, 1min},
                      NoHeadersCase{"PartOfHeadersThenNothing", PartialHeaders(), false, 300ms},
                      NoHeadersCase{"UnknownFramesThenNothing", UnknownFrame(), false, 300ms}),
    [](const auto& info) { return std::string(info.param.name); });

// Once the table has fallen a long way from its peak, the loop gives the
// freed memory back to the system, once per fall.
TEST(Memory, GivenBackOnceTheTableHasFallen) {
  ServerOptions options;
  options.trim_after_connections = 4;
  ServerFixture fx({}, options);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(fx.Connect());
    ASSERT_TRUE(clients.back());
  }
  auto before = fx.server().Stats();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->memory_trims, 0u);
  clients.clear();
  EXPECT_TRUE(Eventually([&] {
    auto stats = fx.server().Stats();
    return stats && stats->connections == 0 && stats->memory_trims >= 1;
  }));
}

struct ClientCase {
  const char* name;
  const char* address;
  const char* client;
};

// IPv4 clients are their addresses; IPv6 clients their /64.
TEST(AddressKey, ClientIsTheAddressOrItsSlash64) {
  const ClientCase cases[] = {
      {"ipv4", "192.0.2.7", "192.0.2.7"},
      {"ipv4 mapped", "::ffff:192.0.2.7", "192.0.2.7"},
      {"ipv6", "2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"ipv6 same /64", "2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
      {"ipv6 next /64", "2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"loopback", "::1", "::/64"},
  };
  for (const auto& c : cases) {
    sockaddr_storage ss{};
    if (auto* in = reinterpret_cast<sockaddr_in*>(&ss); inet_pton(AF_INET, c.address, &in->sin_addr) == 1) {
      in->sin_family = AF_INET;
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      ASSERT_EQ(inet_pton(AF_INET6, c.address, &in6->sin6_addr), 1) << c.name;
      in6->sin6_family = AF_INET6;
    }
    EXPECT_EQ(AddressKey::Of(reinterpret_cast<sockaddr*>(&ss)).Text(), c.client) << c.name;
  }
}

struct Timed {
  std::size_t heap_index = SIZE_MAX;
};
struct TimedIndex {
  std::size_t& operator()(Timed& t) const { return t.heap_index; }
};

// Random moves, removals and pops against a plain ordered set: the heap
// always names an item with the earliest deadline, and every item's own
// record of its place stays true.
TEST(DeadlineHeap, AgreesWithAnOrderedSet) {
  std::mt19937 rng(11);
  std::vector<Timed> items(64);
  std::vector<std::uint64_t> at(items.size(), UINT64_MAX);
  DeadlineHeap<Timed, TimedIndex> heap;
  for (int step = 0; step < 20000; ++step) {
    const std::size_t i = rng() % items.size();
    switch (rng() % 4) {
      case 0:
      case 1:
        at[i] = rng() % 1000;
        heap.Set(items[i], at[i]);
        break;
      case 2:
        at[i] = UINT64_MAX;
        heap.Remove(items[i]);
        break;
      case 3:
        if (Timed* top = heap.Top()) {
          at[static_cast<std::size_t>(top - items.data())] = UINT64_MAX;
          heap.Remove(*top);
        }
        break;
    }
    const std::uint64_t earliest = *std::min_element(at.begin(), at.end());
    ASSERT_EQ(heap.Earliest(), earliest) << "step " << step;
    if (Timed* top = heap.Top()) {
      ASSERT_EQ(at[static_cast<std::size_t>(top - items.data())], earliest) << "step " << step;
    }
    ASSERT_EQ(heap.size(), static_cast<std::size_t>(std::count_if(
                               at.begin(), at.end(), [](auto t) { return t != UINT64_MAX; })));
    for (std::size_t k = 0; k < items.size(); ++k) {
      ASSERT_EQ(items[k].heap_index == SIZE_MAX, at[k] == UINT64_MAX) << "item " << k;
    }
  }
}

}  // namespace
}  // namespace lunvo::webtransport::h3::testing
