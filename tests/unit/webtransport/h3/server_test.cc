// The server through the test client: statuses, limits, closes and the
// error classes a session's user relies on.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>

#include "handles.h"
#include "h3_wire.h"
#include "server_fixture.h"
#include "udp_io.h"

namespace lunvo::webtransport::h3::testing {
namespace {

std::vector<Header> Connect(const Client& c, const std::string& path, bool with_protocol = true) {
  std::vector<Header> h{{":method", "CONNECT"}};
  if (with_protocol) h.emplace_back(":protocol", "webtransport");
  h.emplace_back(":scheme", "https");
  h.emplace_back(":authority", c.authority());
  h.emplace_back(":path", path);
  h.emplace_back("origin", "http://example.test");
  return h;
}

// A handler shaped like the program's: path, identifier, claims, upgrade.
int AdmissionHandler(Request& req, SessionQueue& sessions) {
  if (req.path != "/lunvo") return 404;
  const std::string c = req.QueryValue("c");
  if (c.size() < 16) return 400;
  if (c == "takentakentaken1") return 409;
  if (c == "busybusybusybus1") return 503;
  auto s = req.Upgrade();
  if (!s) return 400;
  sessions.Push(*s);
  return 200;
}

TEST(Server, AnswersEachRefusalWithItsStatus) {
  ServerFixture* self = nullptr;
  ServerFixture fx([&](Request& req) { return AdmissionHandler(req, self->sessions); });
  self = &fx;
  auto client = fx.Connect();
  ASSERT_TRUE(client);
  const std::string good = "/lunvo?c=abcdefghijklmnop";
  struct Case {
    const char* name;
    std::vector<Header> headers;
    int status;
  } cases[] = {
      {"wrong path", Connect(*client, "/other?c=abcdefghijklmnop"), 404},
      {"short identifier", Connect(*client, "/lunvo?c=short"), 400},
      {"claimed", Connect(*client, "/lunvo?c=takentakentaken1"), 409},
      {"busy", Connect(*client, "/lunvo?c=busybusybusybus1"), 503},
      {"CONNECT without :protocol", Connect(*client, good, false), 400},
      {"plain GET",
       {{":method", "GET"},
        {":scheme", "https"},
        {":authority", client->authority()},
        {":path", good}},
       400},
      {"missing :path", {{":method", "GET"}, {":scheme", "https"}, {":authority", "x"}}, 400},
      {"uppercase field name",
       {{":method", "GET"}, {":scheme", "https"}, {":path", good}, {"Origin", "x"}},
       400},
      {"repeated :protocol after an empty one",
       {{":method", "CONNECT"},
        {":protocol", ""},
        {":protocol", "webtransport"},
        {":scheme", "https"},
        {":authority", client->authority()},
        {":path", good}},
       400},
      {"extended CONNECT", Connect(*client, good), 200},
  };
  for (auto& c : cases) {
    auto r = client->SendRequest(c.headers, kWait);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->session != nullptr, c.status == 200) << c.name;
  }
  auto s = fx.sessions.Pop();
  ASSERT_TRUE(s);
  EXPECT_EQ(fx.sessions.Pop(0s), nullptr);  // refused requests made no session
}

// RFC 9114 §4.2 and §10.3: NUL, CR or LF in any value, or a field name
// that is not a lowercase token, makes the request malformed. It is
// answered 400 and never reaches the handler.
TEST(Server, MalformedFieldsAreRefusedBeforeTheHandler) {
  std::atomic<int> calls = 0;
  ServerFixture fx([&](Request&) {
    ++calls;
    return 404;
  });
  auto client = fx.Connect();
  ASSERT_TRUE(client);
  const std::string good = "/lunvo?c=abcdefghijklmnop";
  auto with = [&](std::size_t index, std::string name, std::string value) {
    auto h = Connect(*client, good);
    h[index] = {std::move(name), std::move(value)};
    return h;
  };
  const std::size_t kOrigin = 5, kPath = 4, kAuthority = 3;
  static constexpr char kInjected[] = "http://x\xff\xfe\0\r\nInjected: 1";
  struct Case {
    const char* name;
    std::vector<Header> headers;
  } cases[] = {
      {"origin with NUL, CR and LF",
       with(kOrigin, "origin", std::string(kInjected, sizeof kInjected - 1))},
      {"origin with NUL", with(kOrigin, "origin", std::string("http://x\0", 9))},
      {"origin with CR", with(kOrigin, "origin", "http://x\r")},
      {"origin with LF", with(kOrigin, "origin", "http://x\ny: 1")},
      {":path with LF", with(kPath, ":path", good + "\n")},
      {":authority with CR", with(kAuthority, ":authority", client->authority() + "\r")},
      {"field name with a space", with(kOrigin, "ori gin", "http://x")},
      {"field name with NUL", with(kOrigin, std::string("origin\0", 7), "http://x")},
      {"field name with a byte above ASCII", with(kOrigin, "orig\xc3\xafn", "http://x")},
      {"empty field name", with(kOrigin, "", "http://x")},
  };
  for (auto& c : cases) {
    auto r = client->SendRequest(c.headers, kWait);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->status, 400) << c.name;
    EXPECT_EQ(r->session, nullptr) << c.name;
  }
  EXPECT_EQ(calls.load(), 0);
  // Bytes above ASCII, tabs and other printable text are not malformed here.
  auto fine = client->SendRequest(with(kOrigin, "x-note", "caf\xc3\xa9\tok"), kWait);
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->status, 404);
  EXPECT_EQ(calls.load(), 1);
}

TEST(Server, HandlerSeesTheRequest) {
  std::optional<Request> seen;
  ServerFixture fx([&](Request& req) {
    seen = req;
    return 404;
  });
  auto client = fx.Connect();
  ASSERT_TRUE(client);
  auto r = client->SendRequest(Connect(*client, "/lunvo?c=a%2Bb&c=zz"), kWait);
  ASSERT_TRUE(r);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->path, "/lunvo");
  EXPECT_EQ(seen->QueryValue("c"), "a+b");
  EXPECT_EQ(seen->HeaderValue("origin"), "http://example.test");
  EXPECT_EQ(seen->remote_address.rfind("127.0.0.1:", 0), 0u);
  EXPECT_EQ(seen->protocol, "webtransport");
}

TEST(Server, RequestHeaderLimit) {
  std::atomic<int> calls = 0;
  ServerFixture fx([&](Request&) {
    ++calls;
    return 404;
  });
  auto client = fx.Connect();
  ASSERT_TRUE(client);
  // Field size counts name + value + 32 (RFC 9114 §4.2.2). The pseudo-headers
  // take about 150 bytes, so a 16,000-byte value fits and 16,400 does not.
  for (auto [size, status] :
       {std::pair{16000, 404}, std::pair{16400, 431}, std::pair{100000, 431}}) {
    auto h = Connect(*client, "/x");
    h.emplace_back("x-big", std::string(static_cast<std::size_t>(size), 'v'));
    auto r = client->SendRequest(h, kWait);
    ASSERT_TRUE(r.has_value()) << size << ": " << r.error().text();
    EXPECT_EQ(r->status, status) << size;
  }
  EXPECT_EQ(calls, 1);
  // The connection is still usable after a refusal.
  auto r = client->SendRequest(Connect(*client, "/x"), kWait);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
}

// At most 16 incoming streams of each kind; the CONNECT stream is one of
// the bidirectional ones and the client's three HTTP/3 streams (control and
// QPACK) three of the unidirectional ones.
TEST(Server, AtMostSixteenIncomingStreamsOfEachKind) {
  for (bool bidi : {true, false}) {
    SCOPED_TRACE(bidi ? "bidirectional" : "unidirectional");
    ServerFixture fx;
    auto client = fx.Connect();
    ASSERT_TRUE(client);
    auto cs = client->OpenSession("/wt", kWait);
    ASSERT_TRUE(cs) << cs.error().text();
    auto ss = fx.sessions.Pop();
    ASSERT_TRUE(ss);
    auto open = [&] { return bidi ? (*cs)->OpenBidiStream() : (*cs)->OpenUniStream(); };
    std::vector<std::shared_ptr<Stream>> streams;
    for (int i = 0; i < 13; ++i) {
      auto st = open();
      ASSERT_TRUE(st) << i << ": " << st.error().text();
      ASSERT_TRUE((*st)->Write(Bytes("x")));
      streams.push_back(*st);
    }
    if (bidi) {
      for (int i = 13; i < 15; ++i) {
        auto st = open();
        ASSERT_TRUE(st) << i << ": " << st.error().text();
        ASSERT_TRUE((*st)->Write(Bytes("x")));
        streams.push_back(*st);
      }
    }
    auto extra = open();
    ASSERT_FALSE(extra);
    EXPECT_EQ(extra.error().text(), "stream limit reached");
    // Once one stream is finished both ways, the peer may open another.
    auto first = bidi ? ss->AcceptBidiStream(kWait) : ss->AcceptUniStream(kWait);
    ASSERT_TRUE(first);
    std::uint8_t b;
    ASSERT_TRUE((*first)->ReadFull({&b, 1}));
    ASSERT_TRUE(streams[0]->CloseWrite());
    auto end = (*first)->Read({&b, 1});
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is(ErrorCode::kEof)) << end.error().text();
    if (bidi) {
      ASSERT_TRUE((*first)->CloseWrite());
      auto fin = streams[0]->Read({&b, 1});
      ASSERT_FALSE(fin);
      EXPECT_TRUE(fin.error().Is(ErrorCode::kEof));
    }
    std::string last;
    EXPECT_TRUE(Eventually([&] {
      auto st = open();
      if (!st) last = st.error().text();
      return st.has_value();
    })) << last;
  }
}

TEST(Server, RemoteAddressOfAnIpv6Peer) {
  ServerFixture fx({}, {}, "::1");
  auto client = fx.Connect();
  ASSERT_TRUE(client);
  auto cs = client->OpenSession("/wt", kWait);
  ASSERT_TRUE(cs) << cs.error().text();
  auto ss = fx.sessions.Pop();
  ASSERT_TRUE(ss);
  EXPECT_EQ(ss->RemoteAddress().rfind("[::1]:", 0), 0u) << ss->RemoteAddress();
  EXPECT_GT(ss->RemoteAddress().size(), 6u);
}

TEST(Server, IgnoresGreaseSettingsFramesAndCapsules) {
  ServerFixture fx;
  ClientOptions opts;
  opts.extra_settings = {{0x1f * 9 + 0x21, 12345}};
  auto client = fx.Connect(opts);
  ASSERT_TRUE(client);
  auto cs = client->OpenSession("/wt", kWait);
  ASSERT_TRUE(cs) << cs.error().text();
  auto ss = fx.sessions.Pop();
  ASSERT_TRUE(ss);
  std::vector<std::uint8_t> raw;
  AppendFrameHeader(raw, 0x1f * 4 + 0x21, 5);  // GREASE frame
  raw.insert(raw.end(), 5, 0x55);
  std::vector<std::uint8_t> capsule;
  AppendVarint(capsule, 0x29 * 3 + 0x17);  // GREASE capsule
  AppendVarint(capsule, 20);
  capsule.insert(capsule.end(), 20, 0x77);
  AppendVarint(capsule, kCapsuleDrainSession);
  AppendVarint(capsule, 0);
  AppendFrameHeader(raw, kFrameData, capsule.size());
  raw.insert(raw.end(), capsule.begin(), capsule.end());
  ASSERT_TRUE(client->SendRaw((*cs)->id(), raw, false));
  // The session carries on.
  auto st = (*cs)->OpenBidiStream();
  ASSERT_TRUE(st);
  ASSERT_TRUE((*st)->Write(Bytes("ping")));
  auto sst = ss->AcceptBidiStream(kWait);
  ASSERT_TRUE(sst) << sst.error().text();
  std::vector<std::uint8_t> got(4);
  ASSERT_TRUE((*sst)->ReadFull(got));
  EXPECT_EQ(got, Bytes("ping"));
  EXPECT_EQ(ss->Wait(0s).code(), ErrorCode::kTimeout);  // still open
}

TEST(Server, ClientCloseReachesServerWithCodeAndReason) {
  ServerFixture fx;
  auto client = fx.Connect();
  ASSERT_TRUE(client);
  auto cs = client->OpenSession("/wt", kWait);
  ASSERT_TRUE(cs);
  auto ss = fx.sessions.Pop();
  ASSERT_TRUE(ss);
  auto cst = (*cs)->OpenBidiStream();
  ASSERT_TRUE(cst);
  ASSERT_TRUE((*cst)->Write(Bytes("a")));
  auto sst = ss->AcceptBidiStream(kWait);
  ASSERT_TRUE(sst);
  std::uint8_t b;
  ASSERT_TRUE((*sst)->ReadFull({&b, 1}));

  (*cs)->Close(4242, "client leaves");
  Error why = ss->Wait(kWait);
  EXPECT_TRUE(why.Is(ErrorCode::kPeerClosedSession)) << why.text();
  EXPECT_EQ(why.text(), "session closed by the peer with code 4242: client leaves");
  auto pc = ss->PeerClose();
  ASSERT_TRUE(pc);
  EXPECT_EQ(pc->code, 4242u);
  EXPECT_EQ(pc->reason, "client leaves");
  // The stream's reader learns the same.
  auto r = (*sst)->Read({&b, 1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorCode::kPeerClosedSession)) << r.error().text();
  // Further accepts end with the session.
  auto acc = ss->AcceptUniStream(kWait);
  ASSERT_FALSE(acc);
  EXPECT_TRUE(acc.error().Is(ErrorCode::kPeerClosedSession));
}

TEST(Server, ManyConnectionsAtOnce) {
  ServerFixture fx;
  constexpr int kClients = 8;
  std::vector<Pair> pairs;
  for (int i = 0; i < kClients; ++i) {
    pairs.push_back(MakePair(fx));
    ASSERT_TRUE(pairs.back().sst) << i;
  }
  // Each connection echoes its own bytes concurrently with the others.
  std::vector<std::thread> echoes;
  for (auto& p : pairs) {
    echoes.emplace_back([&p] {
      std::vector<std::uint8_t> buf(256 * 1024);
      std::size_t got = 0;
      while (got < 2 << 20) {
        auto n = p.sst->Read(buf);
        if (!n) return;
        if (!p.sst->Write({buf.data(), *n})) return;
        got += *n;
      }
    });
  }
  std::vector<std::thread> senders;
  std::vector<std::vector<std::uint8_t>> back(kClients);
  for (int i = 0; i < kClients; ++i) {
    senders.emplace_back([&, i] {
      std::vector<std::uint8_t> data(2 << 20, static_cast<std::uint8_t>(i));
      std::thread w([&] { (void)pairs[i].cst->Write(data); });
      back[i].resize(data.size());
      (void)pairs[i].cst->ReadFull(back[i]);
      w.join();
    });
  }
  for (auto& t : senders) t.join();
  for (auto& t : echoes) t.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(back[i], std::vector<std::uint8_t>(2 << 20, static_cast<std::uint8_t>(i))) << i;
  }
}

TEST(Server, ReadErrorsTellTheCausesApart) {
  struct Case {
    const char* name;
    std::function<void(Pair&)> act;
    ErrorCode code;
    std::string text;
  } cases[] = {
      {"FIN", [](Pair& p) { ASSERT_TRUE(p.cst->CloseWrite()); }, ErrorCode::kEof, "end of stream"},
      {"FIN inside a message",
       [](Pair& p) {
         ASSERT_TRUE(p.cst->Write(Bytes("ab")));
         ASSERT_TRUE(p.cst->CloseWrite());
       },
       ErrorCode::kUnexpectedEof, "stream ended after 2 of 4 bytes"},
      {"stream reset with a code", [](Pair& p) { p.cst->CancelWrite(42); }, ErrorCode::kOther,
       "stream reset by the peer with code 42"},
      {"session closed", [](Pair& p) { p.cs->Close(0, "x"); }, ErrorCode::kPeerClosedSession,
       "session closed by the peer with code 0: x"},
      {"CONNECT stream ended without capsule",
       [](Pair& p) { ASSERT_TRUE(p.client->SendRaw(p.cs->id(), {}, true)); },
       ErrorCode::kPeerClosedSession, "session closed by the peer"},
      {"QUIC application close",
       [](Pair& p) { ASSERT_TRUE(p.client->CloseConnection(0x100, "gone")); },
       ErrorCode::kPeerClosedConnection, "connection closed by the peer with code 0x100: gone"},
      // A transport close, even with NO_ERROR, is no decision of the peer's
      // application to end the session.
      {"QUIC transport close with NO_ERROR",
       [](Pair& p) { ASSERT_TRUE(p.client->CloseConnection(0, "bye", true)); }, ErrorCode::kOther,
       "connection closed by the peer with transport error 0x0: bye"},
  };
  for (auto& c : cases) {
    ServerFixture fx;
    Pair p = MakePair(fx);
    ASSERT_TRUE(p.sst) << c.name;
    c.act(p);
    std::vector<std::uint8_t> buf(4);
    auto r = p.sst->ReadFull(buf);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(c.code)) << c.name << ": " << r.error().text();
    EXPECT_EQ(r.error().text(), c.text) << c.name;
  }
}

TEST(Server, WriterLearnsOfStopSending) {
  ServerFixture fx;
  Pair p = MakePair(fx);
  ASSERT_TRUE(p.sst);
  p.sst->CancelRead(7);
  std::vector<std::uint8_t> chunk(64 * 1024, 1);
  Status s;
  ASSERT_TRUE(Eventually([&] { return !(s = p.cst->Write(chunk)); }));
  // The code shows only once ngtcp2 closes the stream; the first failed
  // write may come before that.
  EXPECT_EQ(s.error().text().rfind("stream stopped by the peer", 0), 0u) << s.error().text();
  // And the other direction keeps working.
  ASSERT_TRUE(p.sst->Write(Bytes("still")));
  std::vector<std::uint8_t> got(5);
  ASSERT_TRUE(p.cst->ReadFull(got));
}

TEST(Server, IdleTimeoutWithoutPeer) {
  ServerOptions options;
  options.idle_timeout = 300ms;
  ServerFixture fx({}, options);
  // The idle timeout is the smaller of both sides' (RFC 9000 §10.1); the
  // client's keep-alive comes only every 10 s, so nothing arrives in time.
  Pair p = MakePair(fx);
  ASSERT_TRUE(p.sst);
  std::vector<std::uint8_t> buf(1);
  auto r = p.sst->ReadFull(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorCode::kTimeout)) << r.error().text();
  EXPECT_EQ(r.error().text(), "idle timeout");
}

// The idle timeout counts from the peer's last packet: our keep-alives,
// which restart QUIC's own idle timer (RFC 9000 §10.1), do not stretch it.
// Left to ngtcp2, this one would end a keep-alive (1.5 s) later.
TEST(Server, IdleTimeoutCountsFromThePeersLastPacket) {
  ServerOptions options;
  options.idle_timeout = 2s;
  options.keep_alive = 1500ms;
  ServerFixture fx({}, options);
  Pair p = MakePair(fx);
  ASSERT_TRUE(p.sst);
  ASSERT_TRUE(p.sst->Write(Bytes("ack me")));
  std::vector<std::uint8_t> got(6);
  ASSERT_TRUE(p.cst->ReadFull(got));
  // The client's acknowledgement goes out, then the client vanishes.
  ASSERT_TRUE(Eventually([&] { return p.ss->Silence().heard_ago < 50ms; }));
  std::this_thread::sleep_for(50ms);
  const auto gone = std::chrono::steady_clock::now();
  UniqueFd null(::open("/dev/null", O_RDONLY));
  ASSERT_GE(::dup2(null.get(), p.client->socket_fd()), 0);
  Error why = p.ss->Wait(kWait);
  const auto after = std::chrono::steady_clock::now() - gone;
  EXPECT_EQ(why.text(), "idle timeout");
  EXPECT_GE(after, 1800ms);
  EXPECT_LT(after, 2900ms);
}

// A session's handle tells how its peer answers: a peer that vanished
// leaves what it was sent unanswered; one that is only quiet answers a
// probe.
TEST(Server, SilenceTellsAQuietPeerFromAGoneOne) {
  ServerFixture fx;
  Pair quiet = MakePair(fx);
  Pair gone = MakePair(fx);
  ASSERT_TRUE(quiet.sst && gone.sst);
  ASSERT_TRUE(Eventually([&] { return quiet.ss->Silence().heard_ago >= 300ms; }));
  EXPECT_EQ(quiet.ss->Silence().unanswered_for, 0ns);
  quiet.ss->Probe();
  ASSERT_TRUE(Eventually([&] { return quiet.ss->Silence().heard_ago < 300ms; }));
  EXPECT_EQ(quiet.ss->Silence().unanswered_for, 0ns);

  UniqueFd null(::open("/dev/null", O_RDONLY));
  ASSERT_GE(::dup2(null.get(), gone.client->socket_fd()), 0);
  ASSERT_TRUE(gone.sst->Write(Bytes("anyone?")));
  ASSERT_TRUE(Eventually([&] { return gone.ss->Silence().unanswered_for >= 300ms; }));
  EXPECT_GE(gone.ss->Silence().heard_ago, gone.ss->Silence().unanswered_for);
}

TEST(Server, CloseEndsServeAndEveryConnection) {
  auto fx = std::make_unique<ServerFixture>();
  Pair p = MakePair(*fx);
  ASSERT_TRUE(p.sst);
  fx->server().Close();
  Error why = p.cs->Wait(kWait);
  EXPECT_TRUE(why.Is(ErrorCode::kPeerClosedConnection)) << why.text();
  Error local = p.ss->Wait(kWait);
  EXPECT_EQ(local.text(), "server closed");
  fx.reset();  // joins Serve, which returned without error
}

TEST(Server, SessionCloseJustBeforeTheStopReachesThePeer) {
  ServerFixture fx;
  Pair p = MakePair(fx);
  ASSERT_TRUE(p.sst);
  p.ss->Close(0, "server stopped");
  fx.server().Close();
  Error why = p.cs->Wait(kWait);
  EXPECT_TRUE(why.Is(ErrorCode::kPeerClosedSession)) << why.text();
  auto pc = p.cs->PeerClose();
  ASSERT_TRUE(pc);
  EXPECT_EQ(pc->code, 0u);
  EXPECT_EQ(pc->reason, "server stopped");
  // The server kept its socket until the client's last packets (the FIN of
  // its CONNECT stream, the acknowledgement of GOAWAY) were acknowledged:
  // nothing the client sent is left for a closed port to refuse.
  auto in_flight = p.client->BytesInFlight(kWait);
  ASSERT_TRUE(in_flight) << in_flight.error().text();
  EXPECT_EQ(*in_flight, 0u);
}

// Once Close returns the old loop has let go of the socket, so a new
// server on a new socket (very likely the same descriptor number) on the
// same port gets every packet.
TEST(Server, CloseLeavesTheSocketToTheCaller) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  auto key = GenerateCertKey();
  ASSERT_TRUE(key);
  auto certs = std::make_shared<certSource>(std::move(*key), certSource::Clock{});
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    SessionQueue sessions;
    ServerOptions options;
    options.certificate = [certs] { return certs->GetCertificate(); };
    options.handler = [&](Request& req) {
      auto s = req.Upgrade();
      if (!s) return 400;
      sessions.Push(*s);
      return 200;
    };
    auto server = Server::Create(fd.get(), options);
    ASSERT_TRUE(server);
    std::thread loop([&] { (void)(*server)->Serve(); });
    auto client = Client::Connect("127.0.0.1", ntohs(addr.sin_port), {}, kWait);
    ASSERT_TRUE(client) << client.error().text();
    auto cs = (*client)->OpenSession("/wt", kWait);
    ASSERT_TRUE(cs) << cs.error().text();
    (*server)->Close();
    fd.reset();  // the next round binds the same port at once
    loop.join();
  }
}

TEST(Server, WatcherGetsWaitingStreamsInOrderThenNewOnes) {
  ServerFixture fx;
  auto client = fx.Connect();
  ASSERT_TRUE(client);
  auto cs = client->OpenSession("/wt", kWait);
  ASSERT_TRUE(cs);
  auto ss = fx.sessions.Pop();
  ASSERT_TRUE(ss);
  std::vector<std::shared_ptr<Stream>> opened;
  for (int i = 0; i < 3; ++i) {
    auto st = (*cs)->OpenBidiStream();
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->Write(std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)}));
    opened.push_back(*st);
  }
  // They have all arrived before anyone watches.
  auto impl = std::dynamic_pointer_cast<SessionImpl>(ss);
  ASSERT_TRUE(impl);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(impl->state()->mu);
    return impl->state()->bidi.size() == 3;
  }));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::uint8_t> firsts;
  std::optional<Error> ended;
  ss->Watch({.on_stream =
                 [&](std::shared_ptr<Stream> st, bool bidi) {
                   EXPECT_TRUE(bidi);
                   std::thread([&, st] {
                     std::uint8_t b = 0xff;
                     (void)st->ReadFull({&b, 1});
                     std::lock_guard lock(mu);
                     firsts.push_back(b);
                     cv.notify_all();
                   }).detach();
                 },
             .on_end =
                 [&](const Error& why) {
                   std::lock_guard lock(mu);
                   ended = why;
                   cv.notify_all();
                 }});
  auto fourth = (*cs)->OpenBidiStream();
  ASSERT_TRUE(fourth);
  ASSERT_TRUE((*fourth)->Write(std::vector<std::uint8_t>{3}));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return firsts.size() == 4; }));
  std::sort(firsts.begin(), firsts.end());
  EXPECT_EQ(firsts, (std::vector<std::uint8_t>{0, 1, 2, 3}));
  lock.unlock();
  (*cs)->Close(7, "bye");
  lock.lock();
  ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return ended.has_value(); }));
  EXPECT_TRUE(ended->Is(ErrorCode::kPeerClosedSession)) << ended->text();
}

TEST(Server, WatchingAnEndedSessionHearsOfItsEndAtOnce) {
  ServerFixture fx;
  Pair p = MakePair(fx);
  ASSERT_TRUE(p.ss);
  p.cs->Close(3, "gone");
  ASSERT_TRUE(p.ss->Wait(kWait).Is(ErrorCode::kPeerClosedSession));
  std::optional<Error> ended;
  p.ss->Watch({.on_end = [&](const Error& why) { ended = why; }});
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->text(), "session closed by the peer with code 3: gone");
}

TEST(Server, ServeReturnsAnErrorWhenTheSocketFails) {
  ServerFixture fx;
  Pair p = MakePair(fx);
  ASSERT_TRUE(p.sst);
  // Put something that is not a socket where the UDP socket was.
  UniqueFd null(::open("/dev/null", O_RDONLY));
  ASSERT_GE(::dup2(null.get(), fx.fd()), 0);
  Status served = fx.Join();
  ASSERT_FALSE(served);
  EXPECT_NE(served.error().text().find("Socket operation on non-socket"), std::string::npos)
      << served.error().text();
  Error why = p.ss->Wait(kWait);
  EXPECT_EQ(why.text(), served.error().text());
}

TEST(Server, HostilePacketsEndAtMostTheirConnection) {
  ServerFixture fx;
  Pair good = MakePair(fx);
  ASSERT_TRUE(good.sst);

  // Garbage datagrams of every size the kernel lets through.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(fx.port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<std::uint8_t> junk(1500);
  for (std::size_t n : {1, 7, 21, 1200, 1500}) {
    for (std::size_t i = 0; i < n; ++i) junk[i] = static_cast<std::uint8_t>(i * 13 + n);
    junk[0] = n % 2 ? 0xc0 : 0x40;  // long and short header forms
    ::sendto(fd, junk.data(), n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Version negotiation for a version we do not speak (RFC 9000 §6).
  std::vector<std::uint8_t> initial(1200, 0);
  initial[0] = 0xc0;
  initial[1] = 0xba, initial[2] = 0xba, initial[3] = 0xba, initial[4] = 0xba;
  initial[5] = 8;   // DCID length
  initial[14] = 8;  // SCID length
  ::sendto(fd, initial.data(), initial.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // The short-header junk draws stateless resets (short packets
  // themselves); the long-header one the version negotiation.
  std::uint8_t vn[1500];
  ssize_t n = 0;
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 5000), 1);
    n = ::recv(fd, vn, sizeof vn, 0);
    if (n > 0 && (vn[0] & 0x80) != 0) break;
  }
  ::close(fd);
  ASSERT_GE(n, 7 + 16 + 4);
  EXPECT_EQ(vn[1] | vn[2] | vn[3] | vn[4], 0);  // version 0: negotiation
  bool offers_v1 = false;
  for (ssize_t i = 7 + 16; i + 4 <= n; i += 4) {
    offers_v1 |= vn[i] == 0 && vn[i + 1] == 0 && vn[i + 2] == 0 && vn[i + 3] == 1;
  }
  EXPECT_TRUE(offers_v1);

  // A client that breaks HTTP/3 (DATA on its control stream, id 2) loses
  // its own connection only.
  Pair bad = MakePair(fx);
  ASSERT_TRUE(bad.sst);
  std::vector<std::uint8_t> frame;
  AppendFrameHeader(frame, kFrameData, 1);
  frame.push_back(0);
  ASSERT_TRUE(bad.client->SendRaw(2, frame, false));
  Error why = bad.cs->Wait(kWait);
  EXPECT_TRUE(why.Is(ErrorCode::kPeerClosedConnection)) << why.text();
  EXPECT_NE(why.text().find("0x105"), std::string::npos) << why.text();  // H3_FRAME_UNEXPECTED

  ASSERT_TRUE(good.cst->Write(Bytes("alive")));
  std::vector<std::uint8_t> got(5);
  ASSERT_TRUE(good.sst->ReadFull(got));
  EXPECT_EQ(got, Bytes("alive"));
}

TEST(Server, FlowControlFollowsTheReader) {
  ServerFixture fx;
  Pair p = MakePair(fx);
  ASSERT_TRUE(p.sst);
  constexpr std::size_t kTotal = 48 << 20;
  std::atomic<std::size_t> written = 0;
  std::thread writer([&] {
    std::vector<std::uint8_t> chunk(256 * 1024, 3);
    while (written < kTotal) {
      if (!p.cst->Write(chunk)) return;
      written += chunk.size();
    }
  });
  // With nobody reading, the writer stalls once the stream window (at most
  // 6 MiB), the connection window and its own send buffer are full.
  ASSERT_TRUE(WaitUntilStalled(written));
  EXPECT_LT(written.load(), std::size_t{16} << 20);
  // Reading drains it all.
  std::vector<std::uint8_t> buf(1 << 20);
  std::size_t got = 0;
  while (got < kTotal) {
    auto n = p.sst->Read(buf);
    ASSERT_TRUE(n) << n.error().text();
    got += *n;
  }
  writer.join();
  EXPECT_EQ(written.load(), kTotal);
}

// A peer's unidirectional stream closes as soon as its FIN is in, usually
// before anyone has read it. What is read afterwards must still go back to
// the connection's window: 48 streams of just under 1 MiB, each read only
// once it has closed, are twice the largest window.
TEST(Server, StreamsReadAfterTheyClosedGiveBackTheirCredit) {
  ServerFixture fx;
  auto client = fx.Connect();
  ASSERT_TRUE(client);
  auto cs = client->OpenSession("/wt", kWait);
  ASSERT_TRUE(cs) << cs.error().text();
  auto ss = fx.sessions.Pop();
  ASSERT_TRUE(ss);
  constexpr int kStreams = 48;
  constexpr std::size_t kEach = (1 << 20) - 1000;  // not a whole number of credit batches
  // One stream at a time, so each arrives whole and closes before it is read.
  std::mutex mu;
  std::condition_variable cv;
  int closed = 0;
  std::thread writer([&] {
    const std::vector<std::uint8_t> chunk(kEach, 5);
    for (int i = 0; i < kStreams; ++i) {
      {
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, kWait, [&] { return closed >= i; })) return;
      }
      std::shared_ptr<Stream> st;
      Eventually([&] {
        auto s = (*cs)->OpenUniStream();
        if (s) st = *s;
        return st != nullptr;
      });
      if (!st || !st->Write(chunk) || !st->CloseWrite()) return;
    }
  });
  std::vector<std::uint8_t> buf(kEach + 1);
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    auto st = ss->AcceptUniStream(kWait);
    ASSERT_TRUE(st) << st.error().text();
    auto impl = std::dynamic_pointer_cast<StreamImpl>(*st);
    ASSERT_TRUE(impl);
    {
      StreamState& state = *impl->state();
      std::unique_lock lock(state.mu);
      ASSERT_TRUE(state.cv.wait_for(lock, kWait, [&] { return state.closed; }));
    }
    {
      std::lock_guard lock(mu);
      ++closed;
      cv.notify_all();
    }
    ASSERT_TRUE((*st)->ReadFull({buf.data(), kEach}));
    auto end = (*st)->Read(buf);
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is(ErrorCode::kEof)) << end.error().text();
  }
  writer.join();
}

// RFC 9114 §6.2.1, §6.2.2 and RFC 9204 §4.2: a client may not open a second
// control or QPACK stream, nor any push stream.
TEST(Server, StreamsAClientMayNotOpenCloseItsConnection) {
  struct Case {
    const char* name;
    std::uint64_t type;
  } cases[] = {{"second control stream", kStreamControl},
               {"push stream", kStreamPush},
               {"second QPACK encoder stream", kStreamQpackEncoder},
               {"second QPACK decoder stream", kStreamQpackDecoder}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerFixture fx;
    Pair p = MakePair(fx);
    ASSERT_TRUE(p.sst);
    std::vector<std::uint8_t> bytes;
    AppendVarint(bytes, c.type);
    if (c.type == kStreamControl) AppendFrameHeader(bytes, kFrameSettings, 0);
    if (c.type == kStreamPush) AppendVarint(bytes, 0);  // push id
    ASSERT_TRUE(p.client->OpenRawStream(false, bytes, false, kWait));
    Error why = p.cs->Wait(kWait);
    EXPECT_TRUE(why.Is(ErrorCode::kPeerClosedConnection)) << why.text();
    EXPECT_NE(why.text().find("0x103"), std::string::npos) << why.text();  // H3_STREAM_CREATION_ERROR
  }
}

// draft-02 §3.1, RFC 9297 §2.1.1: a client whose SETTINGS do not enable
// WebTransport and HTTP datagrams gets no session.
TEST(Server, ClientWithoutWebTransportSettingsGetsNoSession) {
  ServerFixture fx;
  ClientOptions options;
  options.announce_webtransport = false;
  auto client = fx.Connect(options);
  ASSERT_TRUE(client);
  auto s = client->OpenSession("/wt", kWait);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "refused with status 400");
}

// Trailers larger than the header limit on a session's CONNECT stream end
// that session (both sides hear of it) instead of leaving it unread.
TEST(Server, OversizedTrailersEndTheSession) {
  ServerFixture fx;
  Pair p = MakePair(fx);
  ASSERT_TRUE(p.sst);
  std::vector<std::uint8_t> trailers;
  AppendFrameHeader(trailers, kFrameHeaders, 20000);
  trailers.resize(trailers.size() + 20000, 0);
  ASSERT_TRUE(p.client->SendRaw(p.cs->id(), trailers, false));
  Error server_side = p.ss->Wait(kWait);
  EXPECT_NE(server_side.code(), ErrorCode::kTimeout) << server_side.text();
  Error client_side = p.cs->Wait(kWait);
  EXPECT_NE(client_side.code(), ErrorCode::kTimeout) << client_side.text();
  // The connection serves on.
  auto again = p.client->OpenSession("/wt", kWait);
  EXPECT_TRUE(again) << again.error().text();
}

// A handler or watcher that throws fails its own request or stream, never
// the loop or the process.
TEST(Server, CallbacksThatThrowHarmOnlyTheirOwnWork) {
  std::atomic<int> calls = 0;
  SessionQueue sessions;
  ServerFixture fx([&](Request& req) {
    if (++calls == 1) throw std::runtime_error("handler bug");
    auto s = req.Upgrade();
    if (!s) return 400;
    sessions.Push(*s);
    return 200;
  });
  auto client = fx.Connect();
  ASSERT_TRUE(client);
  auto r = client->SendRequest({{":method", "GET"},
                                {":scheme", "https"},
                                {":authority", client->authority()},
                                {":path", "/"}},
                               kWait);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 500);
  auto cs = client->OpenSession("/wt", kWait);
  ASSERT_TRUE(cs) << cs.error().text();
  auto ss = sessions.Pop();
  ASSERT_TRUE(ss);
  ss->Watch({.on_stream = [](std::shared_ptr<Stream>, bool) {
    throw std::runtime_error("watcher bug");
  }});
  auto st = (*cs)->OpenBidiStream();
  ASSERT_TRUE(st);
  ASSERT_TRUE((*st)->Write(Bytes("x")));
  // The stream whose watcher threw is given up; the session goes on.
  std::uint8_t b;
  auto read = (*st)->Read({&b, 1});
  EXPECT_FALSE(read);
  EXPECT_EQ(ss->Wait(100ms).code(), ErrorCode::kTimeout);
  auto another = client->SendRequest({{":method", "GET"},
                                      {":scheme", "https"},
                                      {":authority", client->authority()},
                                      {":path", "/"}},
                                     kWait);
  ASSERT_TRUE(another);
}

// An error reported on the socket (an ICMP port unreachable, queued with
// IP_RECVERR) must be read off, or every poll returns at once and the loop
// spins.
TEST(Server, SocketErrorsDoNotSpinTheLoop) {
  if (!udp::kDrainsErrorQueue) {
    GTEST_SKIP() << "the plain POSIX socket calls leave Linux's error queue unread";
  }
  ServerFixture fx;
  const int on = 1;
  ASSERT_EQ(::setsockopt(fx.fd(), IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
  Pair p = MakePair(fx);
  ASSERT_TRUE(p.sst);
  // The client vanishes without a word: its socket is gone.
  UniqueFd null(::open("/dev/null", O_RDONLY));
  ASSERT_GE(::dup2(null.get(), p.client->socket_fd()), 0);
  // The server writes to it; the port is closed, so ICMP errors come back.
  ASSERT_TRUE(p.sst->Write(Bytes("anyone?")));
  std::this_thread::sleep_for(200ms);
  auto before = fx.server().Stats();
  ASSERT_TRUE(before);
  std::this_thread::sleep_for(300ms);
  auto after = fx.server().Stats();
  ASSERT_TRUE(after);
  // Retransmissions wake it a few times; a spin would be many thousands.
  EXPECT_LT(after->wakeups - before->wakeups, 200u);
}

}  // namespace
}  // namespace lunvo::webtransport::h3::testing
