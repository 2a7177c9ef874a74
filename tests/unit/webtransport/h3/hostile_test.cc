// The server against clients that mean harm or move: floods of streams,
// connections that never open a session, admission limits, changing
// addresses, writers whose peer stops reading, and a restart under a
// connected client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <future>

#include "handles.h"
#include "h3_wire.h"
#include "server_fixture.h"

namespace lunvo::webtransport::h3::testing {
namespace {

// At most 16 streams of each kind from the peer, our three HTTP/3 streams,
// and nothing else: what a connection may keep, whatever the peer does.
constexpr std::size_t kStreamBound = 16 + 16 + 3;

std::vector<std::uint8_t> Preamble(std::uint64_t type, std::optional<std::uint64_t> session,
                                   std::size_t payload) {
  std::vector<std::uint8_t> out;
  AppendVarint(out, type);
  if (session) AppendVarint(out, *session);
  out.resize(out.size() + payload, 0x5a);
  return out;
}

// One round trip on the pair's own stream.
::testing::AssertionResult Echo(Pair& p) {
  if (auto s = p.cst->Write(Bytes("ping")); !s) {
    return ::testing::AssertionFailure() << "client write: " << s.error().text();
  }
  std::vector<std::uint8_t> got(4);
  if (auto s = p.sst->ReadFull(got); !s) {
    return ::testing::AssertionFailure() << "server read: " << s.error().text();
  }
  if (auto s = p.sst->Write(got); !s) {
    return ::testing::AssertionFailure() << "server write: " << s.error().text();
  }
  if (auto s = p.cst->ReadFull(got); !s) {
    return ::testing::AssertionFailure() << "client read: " << s.error().text();
  }
  if (got != Bytes("ping")) return ::testing::AssertionFailure() << "echo mismatch";
  return ::testing::AssertionSuccess();
}

// Reads every stream it is given to the end, on a thread of its own.
class Drainer {
 public:
  Drainer()
      : thread_([this] {
          std::vector<std::uint8_t> buf(64 * 1024);
          for (;;) {
            std::shared_ptr<Stream> st;
            {
              std::unique_lock lock(mu_);
              cv_.wait(lock, [&] { return stop_ || !q_.empty(); });
              if (q_.empty()) return;
              st = std::move(q_.front());
              q_.pop_front();
            }
            while (st->Read(buf)) {
            }
          }
        }) {}
  ~Drainer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }
  void Push(std::shared_ptr<Stream> st) {
    std::lock_guard lock(mu_);
    q_.push_back(std::move(st));
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Stream>> q_;
  bool stop_ = false;
  std::thread thread_;
};

enum class OnBidi { kCancelBothWays, kDropHandle };

struct HostileCase {
  const char* name;
  bool bidi;
  // The stream's bytes, given the session id.
  std::function<std::vector<std::uint8_t>(std::uint64_t)> bytes;
  bool fin;
  bool client_aborts;  // the client resets and stops the stream after writing
  OnBidi on_bidi;
  int rounds;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileStreams : public ::testing::TestWithParam<HostileCase> {};

// Thousands of streams of one kind on one connection: afterwards the echo
// still works (no credit leaked, so nothing stalled), and at no point did
// the server keep more streams than the peer's limits allow.
TEST_P(HostileStreams, LeaveTheConnectionServingAndBounded) {
  const HostileCase& c = GetParam();
  ServerFixture fx;
  Pair p = MakePair(fx);
  ASSERT_TRUE(p.sst);
  Drainer drainer;
  p.ss->Watch({.on_stream = [&](std::shared_ptr<Stream> st, bool bidi) {
    if (!bidi) {
      drainer.Push(std::move(st));
    } else if (c.on_bidi == OnBidi::kCancelBothWays) {
      st->CancelRead(1);
      st->CancelWrite(1);
    }  // kDropHandle: the handle goes out of scope here
  }});
  const std::uint64_t session = p.cs->id();
  std::size_t most_streams = 0, most_waiting = 0;
  for (int i = 0; i < c.rounds; ++i) {
    auto id = p.client->OpenRawStream(c.bidi, c.bytes(session), c.fin, kWait);
    ASSERT_TRUE(id) << "round " << i << ": " << id.error().text();
    if (c.client_aborts) {
      ASSERT_TRUE(p.client->AbortStream(*id, kH3RequestCancelled));
    }
    if (i % 250 == 0) {
      auto stats = fx.server().Stats();
      ASSERT_TRUE(stats);
      most_streams = std::max(most_streams, stats->streams);
      most_waiting = std::max(most_waiting, stats->waiting_streams);
    }
  }
  EXPECT_TRUE(Echo(p));
  ASSERT_TRUE(Eventually([&] {
    auto stats = fx.server().Stats();
    return stats && stats->streams <= 3 + 3 + 2;  // HTTP/3 streams, CONNECT, echo
  }));
  EXPECT_LE(most_streams, kStreamBound);
  EXPECT_LE(most_waiting, 16u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileStreams,
    ::testing::Values(
        HostileCase{"UnknownUnidirectionalTypeWithFin", false,
                    [](std::uint64_t) { return Preamble(0x21 + 0x1f * 7, std::nullopt, 16); },
                    true, false, OnBidi::kCancelBothWays, 10000},
        // 10,000 KiB: more than the connection's window, so credit that is
        // not given back stalls the connection.
        HostileCase{"WebTransportStreamOfAnUnknownSession", false,
                    [](std::uint64_t s) { return Preamble(kStreamWebTransport, s + 400, 1024); },
                    true, false, OnBidi::kCancelBothWays, 10000},
        HostileCase{"LargeUnidirectionalStreamReadToTheEnd", false,
                    [](std::uint64_t s) {
                      return Preamble(kStreamWebTransport, s, 32 * 1024);
                    },
                    true, false, OnBidi::kCancelBothWays, 1000},
        HostileCase{"BidirectionalStreamCancelledBothWays", true,
                    [](std::uint64_t s) { return Preamble(kFrameWebTransportStream, s, 1024); },
                    false, true, OnBidi::kCancelBothWays, 3000},
        HostileCase{"BidirectionalStreamWhoseHandleIsDropped", true,
                    [](std::uint64_t s) { return Preamble(kFrameWebTransportStream, s, 1024); },
                    false, false, OnBidi::kDropHandle, 3000}),
    [](const auto& info) { return std::string(info.param.name); });

// Streams a session's user has not accepted keep the peer's stream credit:
// a peer that opens and finishes streams nobody takes is held at its limit
// instead of piling them up in the session's queue.
TEST(StreamCredit, UnacceptedStreamsHoldThePeerAtItsLimit) {
  ServerFixture fx;
  Pair p = MakePair(fx);
  ASSERT_TRUE(p.sst);
  const std::uint64_t session = p.cs->id();
  // 16 unidirectional streams, three of them the client's HTTP/3 streams.
  for (int i = 0; i < 13; ++i) {
    ASSERT_TRUE(p.client->OpenRawStream(false, Preamble(kStreamWebTransport, session, 1024), true,
                                        kWait))
        << i;
  }
  ASSERT_TRUE(Eventually([&] {
    auto stats = fx.server().Stats();
    return stats && stats->waiting_streams == 13;
  }));
  auto blocked = p.client->OpenRawStream(false, Preamble(kStreamWebTransport, session, 1024),
                                         true, 300ms);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().Is(ErrorCode::kTimeout)) << blocked.error().text();
  // Reading one to its end gives one credit back, and the open that waited
  // for it (still queued at the client) goes through: 13 wait again.
  auto st = p.ss->AcceptUniStream(kWait);
  ASSERT_TRUE(st);
  std::vector<std::uint8_t> buf(4096);
  while ((*st)->Read(buf)) {
  }
  EXPECT_TRUE(Eventually([&] {
    auto stats = fx.server().Stats();
    return stats && stats->waiting_streams == 13;
  }));
  std::this_thread::sleep_for(100ms);  // and no more than that arrive
  auto stats = fx.server().Stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->waiting_streams, 13u);
}

// Connections that never carry a session are closed after the deadline,
// whatever state they were left in, and although the client is there to
// answer every PING.
TEST(Admission, ConnectionsWithoutASessionAreClosedInTime) {
  ServerOptions options;
  options.session_deadline = 500ms;
  options.close_grace = 200ms;
  ServerFixture fx({}, options);
  struct Case {
    const char* name;
    std::function<void(Client&)> act;
  } cases[] = {
      {"handshake only", [](Client&) {}},
      {"partial HEADERS",
       [](Client& c) {
         std::vector<std::uint8_t> partial;
         AppendFrameHeader(partial, kFrameHeaders, 100);
         partial.resize(partial.size() + 10, 0);
         ASSERT_TRUE(c.OpenRawStream(true, partial, false, kWait));
       }},
      {"a 404",
       [](Client& c) {
         auto r = c.SendRequest({{":method", "GET"},
                                 {":scheme", "https"},
                                 {":authority", c.authority()},
                                 {":path", "/nothing"}},
                                kWait);
         ASSERT_TRUE(r);
         EXPECT_EQ(r->status, 404);
       }},
      {"a closed session",
       [](Client& c) {
         auto s = c.OpenSession("/wt", kWait);
         ASSERT_TRUE(s) << s.error().text();
         (*s)->Close(0, "done");
       }},
  };
  std::vector<std::unique_ptr<Client>> clients;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    clients.push_back(fx.Connect());
    ASSERT_TRUE(clients.back());
    c.act(*clients.back());
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_TRUE(Eventually([&] { return !clients[i]->Alive(kWait); })) << cases[i].name;
  }
  EXPECT_TRUE(Eventually([&] {
    auto stats = fx.server().Stats();
    return stats && stats->connections == 0;
  }));
}

// A session keeps its connection past the deadline.
TEST(Admission, SessionOutlivesTheDeadline) {
  ServerOptions options;
  options.session_deadline = 200ms;
  ServerFixture fx({}, options);
  Pair p = MakePair(fx);
  ASSERT_TRUE(p.sst);
  std::this_thread::sleep_for(600ms);  // past the deadline on purpose
  EXPECT_TRUE(Echo(p));
}

TEST(Admission, FullTableRefusesAtOnce) {
  ServerOptions options;
  options.max_connections = 2;
  ServerFixture fx({}, options);
  auto a = fx.Connect();
  auto b = fx.Connect();
  ASSERT_TRUE(a && b);
  // Refused with CONNECTION_REFUSED, not left to its handshake timeout.
  auto c = Client::Connect("127.0.0.1", fx.port(), {}, kWait);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().text().find("transport error 0x2"), std::string::npos) << c.error().text();
  auto stats = fx.server().Stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->refused, 1u);
  // Room again once one goes.
  a.reset();
  EXPECT_TRUE(Eventually([&] {
    auto d = Client::Connect("127.0.0.1", fx.port(), {}, kWait);
    return d.has_value();
  }));
}

TEST(Admission, PerAddressCap) {
  ServerOptions options;
  options.max_connections_per_address = 1;
  ServerFixture fx({}, options);
  auto first = fx.Connect();
  ASSERT_TRUE(first);
  auto second = Client::Connect("127.0.0.1", fx.port(), {}, kWait);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text().find("transport error 0x2"), std::string::npos)
      << second.error().text();
  // Another address is another client.
  ClientOptions other;
  other.local_address = "127.0.0.2";
  auto third = Client::Connect("127.0.0.1", fx.port(), other, kWait);
  ASSERT_TRUE(third) << third.error().text();
}

// With Retry from the first connection on, clients still get their session.
TEST(Admission, RetryValidatesTheAddressFirst) {
  ServerOptions options;
  options.retry_threshold = 0;
  ServerFixture fx({}, options);
  Pair p = MakePair(fx);
  ASSERT_TRUE(p.sst);
  EXPECT_TRUE(Echo(p));
  auto stats = fx.server().Stats();
  ASSERT_TRUE(stats);
  EXPECT_GE(stats->retries, 1u);
  EXPECT_EQ(stats->half_open, 0u);
}

struct PathCase {
  const char* name;
  const char* bind;
  const char* dial;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class Paths : public ::testing::TestWithParam<PathCase> {};

// A server bound to every address answers from the one the client wrote
// to: a connected client socket, as a browser has, drops anything else.
TEST_P(Paths, WildcardServerAnswersFromTheAddressDialled) {
  const PathCase& c = GetParam();
  ServerFixture fx({}, {}, c.bind);
  ClientOptions connected;
  connected.connect_socket = true;
  Pair p;
  p.client = fx.ConnectTo(c.dial, connected);
  ASSERT_TRUE(p.client);
  auto cs = p.client->OpenSession("/wt", kWait);
  ASSERT_TRUE(cs) << cs.error().text();
  p.cs = *cs;
  p.ss = fx.sessions.Pop();
  auto cst = p.cs->OpenBidiStream();
  ASSERT_TRUE(cst);
  p.cst = *cst;
  ASSERT_TRUE(p.cst->Write(Bytes("x")));
  auto sst = p.ss->AcceptBidiStream(kWait);
  ASSERT_TRUE(sst);
  p.sst = *sst;
  std::uint8_t b;
  ASSERT_TRUE(p.sst->ReadFull({&b, 1}));
  EXPECT_TRUE(Echo(p));
}

INSTANTIATE_TEST_SUITE_P(Table, Paths,
                         ::testing::Values(PathCase{"Ipv4SecondLoopback", "0.0.0.0", "127.0.0.2"},
                                           PathCase{"DualStackIpv4", "::", "127.0.0.2"},
                                           PathCase{"DualStackIpv6", "::", "::1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// NAT rebinding: the client's port changes in the middle of a session; the
// server validates the new path, moves to it and the session goes on.
TEST(Migration, SessionSurvivesTheClientsPortChange) {
  ServerFixture fx;
  Pair p = MakePair(fx);
  ASSERT_TRUE(p.sst);
  ASSERT_TRUE(Echo(p));
  const std::string before = p.ss->RemoteAddress();
  // Its watcher hears of the move once the new path is validated.
  std::mutex mu;
  std::vector<std::string> moves;
  p.ss->Watch({.on_stream = [](std::shared_ptr<Stream>, bool) {},
               .on_end = [](const Error&) {},
               .on_path_changed =
                   [&](const std::string& remote) {
                     std::lock_guard lock(mu);
                     moves.push_back(remote);
                   }});
  ASSERT_TRUE(p.client->Rebind());
  EXPECT_TRUE(Echo(p));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !moves.empty();
  }));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_NE(moves[0], before);
    EXPECT_EQ(moves[0].substr(0, 10), "127.0.0.1:");
  }
  // Bulk both ways after the move.
  std::vector<std::uint8_t> big(2 << 20, 7), back(2 << 20);
  std::thread w([&] { EXPECT_TRUE(p.cst->Write(big)); });
  ASSERT_TRUE(p.sst->ReadFull(back));
  w.join();
  EXPECT_EQ(back, big);
  EXPECT_EQ(p.ss->RemoteAddress(), before);  // the session's own record stays
}

struct WriterCase {
  const char* name;
  std::size_t send_buffer;  // the server's per-stream send buffer
};

void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

class WriterUnblocks : public ::testing::TestWithParam<WriterCase> {};

// The client stops reading while the server's writer waits for room (for
// acknowledgements or for window): the write fails promptly instead of
// waiting for a window the peer will never open.
TEST_P(WriterUnblocks, WhenThePeerStopsReading) {
  ServerOptions options;
  options.stream_send_buffer = GetParam().send_buffer;
  ServerFixture fx({}, options);
  Pair p = MakePair(fx);
  ASSERT_TRUE(p.sst);
  auto impl = std::dynamic_pointer_cast<StreamImpl>(p.sst);
  ASSERT_TRUE(impl);
  auto done = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> chunk(256 * 1024, 1);
    for (;;) {
      if (auto s = p.sst->Write(chunk); !s) return s.error();
    }
  });
  // Wait until the writer is stuck for room with nobody reading.
  ASSERT_TRUE(Eventually([&] {
    if (impl->state()->writers_waiting.load() == 0) return false;
    std::this_thread::sleep_for(50ms);
    return impl->state()->writers_waiting.load() > 0;
  }));
  p.cst->CancelRead(5);
  ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
  const Error e = done.get();
  EXPECT_EQ(e.text().rfind("stream stopped by the peer", 0), 0u) << e.text();
}

INSTANTIATE_TEST_SUITE_P(Table, WriterUnblocks,
                         ::testing::Values(WriterCase{"WindowExhausted", 1 << 20},
                                           WriterCase{"SmallSendBuffer", 64 * 1024}),
                         [](const auto& info) { return std::string(info.param.name); });

// A session closed just before the stop reaches its client with GOAWAY; a
// new server on the re-bound port then serves, and the old connection,
// which the stop let go silently, is ended at once by a stateless reset
// instead of lingering to its idle timeout.
TEST(Restart, CloseThenStopThenANewServer) {
  auto fx = std::make_unique<ServerFixture>();
  const std::uint16_t port = fx->port();
  Pair p = MakePair(*fx);
  ASSERT_TRUE(p.sst);
  p.ss->Close(0, "server stopped");
  fx->server().Close();
  Error why = p.cs->Wait(kWait);
  EXPECT_TRUE(why.Is(ErrorCode::kPeerClosedSession)) << why.text();
  auto pc = p.cs->PeerClose();
  ASSERT_TRUE(pc);
  EXPECT_EQ(pc->reason, "server stopped");
  auto goaway = p.client->GoawayReceived(kWait);
  ASSERT_TRUE(goaway) << goaway.error().text();
  EXPECT_TRUE(*goaway);
  fx.reset();

  // A new server on the same port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto key = GenerateCertKey();
  ASSERT_TRUE(key);
  auto certs = std::make_shared<certSource>(std::move(*key), certSource::Clock{});
  ServerOptions options;
  options.certificate = [certs] { return certs->GetCertificate(); };
  options.handler = [](Request& req) { return req.Upgrade() ? 200 : 400; };
  auto server = Server::Create(fd.get(), options);
  ASSERT_TRUE(server);
  std::thread loop([&] { (void)(*server)->Serve(); });
  auto fresh = Client::Connect("127.0.0.1", port, {}, kWait);
  ASSERT_TRUE(fresh) << fresh.error().text();
  ASSERT_TRUE((*fresh)->OpenSession("/wt", kWait));

  // The old client speaks up (it heard GOAWAY, so no request: any stream)
  // and is reset.
  (void)p.client->OpenRawStream(false, Preamble(0x21, std::nullopt, 100), false, kWait);
  EXPECT_TRUE(Eventually([&] { return !p.client->Alive(kWait); }));
  auto stats = (*server)->Stats();
  ASSERT_TRUE(stats);
  EXPECT_GE(stats->stateless_resets, 1u);
  (*server)->Close();
  loop.join();
}

}  // namespace
}  // namespace lunvo::webtransport::h3::testing
