// The WebTransport draft a connection speaks, chosen from both sides'
// SETTINGS; what differs between draft-02 and draft-07 on the wire; and an
// extended CONNECT that comes before the client's SETTINGS, which waits for
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "h3_wire.h"
#include "qpack.h"
#include "server_fixture.h"

namespace lunvo::webtransport::h3::testing {
namespace {

using enum WebTransportDraft;
constexpr WebTransportDrafts k02{.draft02 = true};
constexpr WebTransportDrafts k07{.draft07 = true};
constexpr WebTransportDrafts kBoth{.draft02 = true, .draft07 = true};

std::vector<Header> ConnectHeaders(const std::string& authority, const std::string& path,
                                   bool draft02_field) {
  std::vector<Header> h{{":method", "CONNECT"}, {":protocol", "webtransport"},
                        {":scheme", "https"},   {":authority", authority},
                        {":path", path},        {"origin", "http://example.test"}};
  if (draft02_field) h.emplace_back("sec-webtransport-http3-draft02", "1");
  return h;
}

bool HasField(const std::vector<Header>& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const Header& h) { return h.first == name; });
}

// What the handler saw of each request, and the sessions it upgraded.
struct Seen {
  std::mutex mu;
  std::vector<std::string> paths;
  std::vector<std::optional<WebTransportDraft>> drafts;
  std::vector<std::string> refusals;  // why Upgrade failed

  Handler MakeHandler(SessionQueue& sessions) {
    return [this, &sessions](Request& req) {
      std::lock_guard lock(mu);
      paths.push_back(req.path);
      drafts.push_back(req.draft);
      if (req.protocol.empty()) return 404;
      auto s = req.Upgrade();
      if (!s) {
        refusals.push_back(s.error().text());
        return 400;
      }
      sessions.Push(*s);
      return 200;
    };
  }
  std::size_t Calls() {
    std::lock_guard lock(mu);
    return paths.size();
  }
};

// A server whose handler records what it saw in seen and hands the
// sessions it upgraded to sessions.
struct Fixture {
  explicit Fixture(ServerOptions options = {})
      : fx(seen.MakeHandler(sessions), std::move(options)) {}
  Seen seen;
  SessionQueue sessions;
  ServerFixture fx;
};

TEST(Drafts, EachConnectionSpeaksTheNewestDraftBothSidesHave) {
  struct Case {
    const char* name;
    WebTransportDrafts server, client;
    std::optional<WebTransportDraft> draft;  // none: refused
  } cases[] = {
      {"draft-02 client (Chromium 156, Firefox 153)", kBoth, k02, kDraft02},
      {"client with both (Chromium with draft-07 on)", kBoth, kBoth, kDraft07},
      {"client that dropped draft-02", kBoth, k07, kDraft07},
      {"server offering draft-02 alone", k02, kBoth, kDraft02},
      {"server offering draft-07 alone", k07, kBoth, kDraft07},
      {"draft-07 client, draft-02 server", k02, k07, std::nullopt},
      {"draft-02 client, draft-07 server", k07, k02, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options;
    options.drafts = c.server;
    Fixture f(options);
    ClientOptions co;
    co.drafts = c.client;
    auto client = f.fx.Connect(co);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->draft(), c.draft);  // the client's choice, from the server's SETTINGS
    auto r =
        client->SendRequest(ConnectHeaders(client->authority(), "/wt", c.client.draft02), kWait);
    ASSERT_TRUE(r) << r.error().text();
    std::lock_guard lock(f.seen.mu);
    ASSERT_EQ(f.seen.drafts.size(), 1u);
    EXPECT_EQ(f.seen.drafts[0], c.draft);  // the server's choice, from the client's SETTINGS
    if (!c.draft) {
      EXPECT_EQ(r->status, 400);
      EXPECT_EQ(
          f.seen.refusals,
          std::vector<std::string>{
              "not a WebTransport request: the client's SETTINGS do not enable WebTransport"});
      continue;
    }
    EXPECT_EQ(r->status, 200);
    // draft-02 §3.2 answers with its version; draft-07 does not.
    EXPECT_EQ(HasField(r->headers, "sec-webtransport-http3-draft"), *c.draft == kDraft02);
    ASSERT_TRUE(r->session);
  }
}

TEST(Drafts, ServerOfferingNoDraftIsRefused) {
  ServerOptions options;
  options.certificate = [] { return Result<std::shared_ptr<const TlsCertificate>>(nullptr); };
  options.drafts = {};
  auto server = Server::Create(-1, options);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().text(), "WebTransport server offers no draft");
}

// A draft-07 session does what a draft-02 one does: streams both ways,
// closes with code and reason both ways, and the end of the session shown
// to the readers of its streams, also by WEBTRANSPORT_SESSION_GONE.
TEST(Drafts, Draft07SessionCarriesStreamsAndClosesBothWays) {
  ClientOptions co;
  co.drafts = k07;
  {
    ServerFixture fx;
    Pair p = MakePair(fx, co);
    ASSERT_TRUE(p.sst);
    ASSERT_EQ(p.client->draft(), kDraft07);
    ASSERT_TRUE(p.sst->Write(Bytes("back")));
    std::vector<std::uint8_t> got(4);
    ASSERT_TRUE(p.cst->ReadFull(got));
    EXPECT_EQ(got, Bytes("back"));
    p.ss->Close(7, "server says bye");
    Error why = p.cs->Wait(kWait);
    EXPECT_TRUE(why.Is(ErrorCode::kPeerClosedSession)) << why.text();
    auto pc = p.cs->PeerClose();
    ASSERT_TRUE(pc);
    EXPECT_EQ(pc->code, 7u);
    EXPECT_EQ(pc->reason, "server says bye");
  }
  struct Case {
    const char* name;
    std::function<void(Pair&)> act;
    std::string text;
  } cases[] = {
      {"client closes", [](Pair& p) { p.cs->Close(5, "client says bye"); },
       "session closed by the peer with code 5: client says bye"},
      {"client resets a stream with WEBTRANSPORT_SESSION_GONE",
       [](Pair& p) { ASSERT_TRUE(p.client->AbortStream(p.cst->id(), kWebTransportSessionGone)); },
       "session closed by the peer"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerFixture fx;
    Pair p = MakePair(fx, co);
    ASSERT_TRUE(p.sst);
    c.act(p);
    std::vector<std::uint8_t> buf(4);
    auto r = p.sst->ReadFull(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrorCode::kPeerClosedSession)) << r.error().text();
    EXPECT_EQ(r.error().text(), c.text);
  }
}

// A request stream written by hand: HEADERS of an extended CONNECT, then
// whatever follows.
std::vector<std::uint8_t> RequestBytes(const std::vector<Header>& headers,
                                       std::span<const std::uint8_t> after = {}) {
  auto enc = QpackEncoder::Create();
  EXPECT_TRUE(enc);
  auto block = enc->Encode(0, headers);
  EXPECT_TRUE(block);
  std::vector<std::uint8_t> out;
  AppendFrameHeader(out, kFrameHeaders, block->size());
  out.insert(out.end(), block->begin(), block->end());
  out.insert(out.end(), after.begin(), after.end());
  return out;
}

std::vector<std::uint8_t> CloseInData(std::uint32_t code, std::string_view reason) {
  const auto capsule = EncodeCloseCapsule(code, reason);
  std::vector<std::uint8_t> out;
  AppendFrameHeader(out, kFrameData, capsule.size());
  out.insert(out.end(), capsule.begin(), capsule.end());
  return out;
}

// draft-07 §3.1: the server processes no WebTransport request before the
// client's SETTINGS, which decide the draft. The request waits, with what
// follows it on its stream, and is handled in the draft they choose.
TEST(Drafts, ExtendedConnectAheadOfTheClientsSettingsWaitsForThem) {
  Fixture f;
  ClientOptions co;
  co.drafts = k07;
  co.hold_settings = true;
  auto client = f.fx.Connect(co);
  ASSERT_TRUE(client);
  // A session request with a close capsule right behind it in the same
  // write, and a second one whose capsule follows on its own.
  const auto first = RequestBytes(ConnectHeaders(client->authority(), "/first", false),
                                  CloseInData(9, "said at once"));
  ASSERT_TRUE(client->OpenRawStream(true, first, false, kWait));
  auto second = client->OpenRawStream(
      true, RequestBytes(ConnectHeaders(client->authority(), "/second", false)), false, kWait);
  ASSERT_TRUE(second);
  // A plain request is not held: once it reached the handler, so had the
  // two requests sent before it.
  ASSERT_TRUE(client->OpenRawStream(true,
                                    RequestBytes({{":method", "GET"},
                                                  {":scheme", "https"},
                                                  {":authority", client->authority()},
                                                  {":path", "/marker"}}),
                                    true, kWait));
  ASSERT_TRUE(Eventually([&] { return f.seen.Calls() == 1; }));
  ASSERT_TRUE(client->SendRaw(*second, CloseInData(10, "said later"), false));
  ASSERT_TRUE(client->OpenRawStream(true,
                                    RequestBytes({{":method", "GET"},
                                                  {":scheme", "https"},
                                                  {":authority", client->authority()},
                                                  {":path", "/marker2"}}),
                                    true, kWait));
  ASSERT_TRUE(Eventually([&] { return f.seen.Calls() == 2; }));
  {
    std::lock_guard lock(f.seen.mu);
    EXPECT_EQ(f.seen.paths, (std::vector<std::string>{"/marker", "/marker2"}));
  }
  auto stats = f.fx.server().Stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->sessions, 0u);

  ASSERT_TRUE(client->ReleaseSettings());
  for (auto [path, text] :
       {std::pair{"/first", "session closed by the peer with code 9: said at once"},
        std::pair{"/second", "session closed by the peer with code 10: said later"}}) {
    SCOPED_TRACE(path);
    auto ss = f.sessions.Pop();
    ASSERT_TRUE(ss);
    Error why = ss->Wait(kWait);
    EXPECT_TRUE(why.Is(ErrorCode::kPeerClosedSession)) << why.text();
    EXPECT_EQ(why.text(), text);
  }
  std::lock_guard lock(f.seen.mu);
  EXPECT_EQ(f.seen.paths, (std::vector<std::string>{"/marker", "/marker2", "/first", "/second"}));
  EXPECT_EQ(f.seen.drafts[2], kDraft07);
  EXPECT_EQ(f.seen.drafts[3], kDraft07);
}

// A session request waiting for SETTINGS keeps at most its header limit of
// what follows it; one that brings more goes on at once, without a draft,
// and is refused.
TEST(Drafts, HeldRequestBringingMoreThanItsHeaderLimitGoesOnAtOnce) {
  ServerOptions options;                 // header limit: 16 KiB
  options.request_header_timeout = 60s;  // longer than the test waits
  Fixture f(options);
  ClientOptions co;
  co.hold_settings = true;  // and never sent
  auto client = f.fx.Connect(co);
  ASSERT_TRUE(client);
  std::vector<std::uint8_t> capsule;
  AppendVarint(capsule, 0x29 * 3 + 0x17);  // GREASE capsule, skipped by a session
  AppendVarint(capsule, 20000);
  capsule.resize(capsule.size() + 20000, 0x61);
  std::vector<std::uint8_t> data;
  AppendFrameHeader(data, kFrameData, capsule.size());
  data.insert(data.end(), capsule.begin(), capsule.end());
  ASSERT_TRUE(client->OpenRawStream(
      true, RequestBytes(ConnectHeaders(client->authority(), "/big", true), data), false, kWait));
  ASSERT_TRUE(Eventually([&] { return f.seen.Calls() >= 1; }));
  std::lock_guard lock(f.seen.mu);
  EXPECT_EQ(f.seen.paths, std::vector<std::string>{"/big"});
  EXPECT_EQ(f.seen.refusals,
            std::vector<std::string>{
                "not a WebTransport request: the client's SETTINGS have not arrived"});
}

// SETTINGS that do not come by the request's header deadline: the handler
// gets the request without a draft, and Upgrade refuses it.
TEST(Drafts, ExtendedConnectWhoseSettingsNeverComeIsRefusedInTime) {
  ServerOptions options;
  options.request_header_timeout = 300ms;
  Fixture f(options);
  ClientOptions co;
  co.hold_settings = true;
  auto client = f.fx.Connect(co);
  ASSERT_TRUE(client);
  auto s = client->OpenSession("/wt", kWait);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "refused with status 400");
  std::lock_guard lock(f.seen.mu);
  EXPECT_EQ(f.seen.drafts, std::vector<std::optional<WebTransportDraft>>{std::nullopt});
  EXPECT_EQ(f.seen.refusals,
            std::vector<std::string>{
                "not a WebTransport request: the client's SETTINGS have not arrived"});
}

}  // namespace
}  // namespace lunvo::webtransport::h3::testing
