// The session relay driven through a scripted browser session: the
// announcement, both directions, the queue and FLOW, admission, refused
// streams and every way a session can end.
#include "wt_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <string>

#include "test_support.h"
#include "wt_server.h"
#include "wt_test_support.h"

namespace lunvo::wt_testing {
using namespace lunvo::webtransport;
namespace {

using testing_support::LogCapture;

constexpr char kTag[] = "AbCdEfGh01234567";
const std::string kId = std::string("wt:") + kTag;

std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

std::vector<std::uint8_t> Framed(const std::vector<std::uint8_t>& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::vector<std::uint8_t> out(4 + body.size());
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

class RelayTest : public testing::Test {
 protected:
  void SetUp() override { StartServer({}); }
  void TearDown() override { CloseServer(); }

  // Closes the server, then writes what its sessions queued for the host and
  // ends the relay, as the client session's teardown does.
  void CloseServer() {
    if (server_) server_->Close();
    if (relay_) relay_->Finish();
  }
  void StartServer(WTServerSettings settings) {
    CloseServer();
    server_.reset();
    relay_ = std::make_unique<HostRelay>(host_.writer());
    server_ = WTServer::Create(host_.writer(), *relay_, std::move(settings));
    server_->Start(0, "", "127.0.0.1");
    auto state = host_.Expect<WTStatePayload>(FrameType::kWtState);
    ASSERT_TRUE(state.listening) << state.error;
  }
  // A request for kTag that passed admission: its claim and slot are held.
  std::shared_ptr<FakeSession> Open(const std::string& origin = "https://app.example") {
    auto listener = server_->ListenerForTest();
    EXPECT_EQ(server_->AdmissionForTest().reserve(kId, listener.get()), 0);
    auto sess = std::make_shared<FakeSession>();
    server_->OpenSession(kId, listener, sess, origin);
    return sess;
  }
  // Opened and announced: the browser's stream is there and the host has
  // the WT_SESSION frame.
  std::shared_ptr<FakeStream> Announce(FakeSession& sess) {
    auto stream = sess.OpenStream(true);
    auto announced = host_.Expect<WTSessionPayload>(FrameType::kWtSession);
    EXPECT_EQ(announced.connection_id, kId);
    return stream;
  }

 public:
  Status HostSends(std::vector<std::uint8_t> bytes) {
    return server_->SendData(kId, Shared(std::move(bytes)));
  }

 protected:
  // The "WebTransport session closed" record, once it is written.
  std::optional<nlohmann::json> CloseRecord() {
    for (int i = 0; i < 200; ++i) {
      for (auto& r : logs_.Records()) {
        if (r["msg"] == "WebTransport session closed") return r;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  LogCapture logs_;
  HostEnd host_;
  std::unique_ptr<HostRelay> relay_;
  std::shared_ptr<WTServer> server_;
};

TEST_F(RelayTest, AnnouncesThenRelaysBothWaysInOrder) {
  auto sess = Open();
  auto stream = sess->OpenStream(true);
  auto announced = host_.Expect<WTSessionPayload>(FrameType::kWtSession);
  EXPECT_EQ(announced, (WTSessionPayload{kId, "192.0.2.7:50123", "https://app.example"}));

  const std::vector<std::size_t> sizes = {1, 65536, 1048576, 3, 300};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    stream->SendMessage(Pattern(sizes[i], static_cast<std::uint8_t>(i)));
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    auto f = host_.Next();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->type, static_cast<std::uint8_t>(FrameType::kData));
    auto [id, bytes] = DataOf(*f);
    EXPECT_EQ(id, kId);
    EXPECT_EQ(bytes, Pattern(sizes[i], static_cast<std::uint8_t>(i))) << "message " << i;
  }

  std::vector<std::uint8_t> expected;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    auto body = Pattern(sizes[i], static_cast<std::uint8_t>(40 + i));
    ASSERT_TRUE(HostSends(body));
    auto framed = Framed(body);
    expected.insert(expected.end(), framed.begin(), framed.end());
  }
  EXPECT_EQ(stream->WaitWritten(expected.size()), expected);
}

TEST_F(RelayTest, BrowserBytesSentBeforeTheAnnouncementFollowIt) {
  auto sess = Open();
  // The message is already on the stream when it is handed over.
  auto stream = sess->OpenStream(true);
  stream->SendMessage(Pattern(10));
  auto first = host_.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, static_cast<std::uint8_t>(FrameType::kWtSession));
  auto second = host_.Next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->type, static_cast<std::uint8_t>(FrameType::kData));
}

// Every way an announced session ends: what the browser is told, whether
// the host gets a STATUS and with which word.
struct EndCase {
  const char* name;
  bool admit;  // admitted first, so only the deadline case meets the deadline
  std::function<void(RelayTest*, FakeStream&, WTServer&)> act;
  std::string reason;
  std::string status;  // empty: no STATUS
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class EndTest : public RelayTest, public testing::WithParamInterface<EndCase> {};

TEST_P(EndTest, ReasonStatusAndRecord) {
  const EndCase& c = GetParam();
  StartServer({.admit_deadline = 300ms});
  auto sess = Open();
  auto stream = Announce(*sess);
  if (c.admit) server_->Admit(kId);
  stream->SendMessage(Pattern(5));
  auto data = host_.Next();  // the message, before any end
  ASSERT_TRUE(data);
  EXPECT_EQ(data->type, static_cast<std::uint8_t>(FrameType::kData));
  c.act(this, *stream, *server_);

  auto closed = sess->WaitClosed();
  ASSERT_TRUE(closed) << "the browser got no close";
  EXPECT_EQ(closed->code, 0u);
  EXPECT_EQ(closed->reason, c.reason);
  if (c.status.empty()) {
    EXPECT_TRUE(host_.Silent());
  } else {
    auto st = host_.Expect<StatusPayload>(FrameType::kStatus);
    EXPECT_EQ(st, (StatusPayload{kId, c.status, c.reason}));
  }
  auto record = CloseRecord();
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["connectionId"], kId);
  EXPECT_EQ((*record)["reason"], c.reason);
  EXPECT_EQ((*record)["framesIn"], 1);
  EXPECT_EQ((*record)["bytesIn"], 5);
  for (const char* k : {"framesOut", "bytesOut"}) EXPECT_TRUE(record->contains(k)) << k;
  // The identifier and the slot are free again.
  EXPECT_EQ(server_->AdmissionForTest().session(kId), nullptr);
  EXPECT_EQ(server_->AdmissionForTest().PendingForTest(), 0);
  EXPECT_EQ(server_->AdmissionForTest().reserve(kId, server_->ListenerForTest().get()), 0);
}

std::vector<std::uint8_t> HeaderOf(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

INSTANTIATE_TEST_SUITE_P(
    Causes, EndTest,
    testing::Values(
        EndCase{"EmptyMessage", true, [](auto*, FakeStream& s, auto&) { s.Send(HeaderOf(0)); },
                "frame of 0 bytes (limit 1048576)", "failed"},
        EndCase{"MessageOverTheLimit", true,
                [](auto*, FakeStream& s, auto&) { s.Send(HeaderOf(1048577)); },
                "frame of 1048577 bytes (limit 1048576)", "failed"},
        EndCase{"EndAfterAMessage", true,
                [](auto*, FakeStream& s, auto&) { s.EndReading(Error("end", ErrorCode::kEof)); },
                "closed by the peer", "closed"},
        EndCase{"EndAfterAHeader", true,
                [](auto*, FakeStream& s, auto&) {
                  s.Send(HeaderOf(10));
                  s.EndReading(Error("end", ErrorCode::kEof));
                },
                "closed by the peer", "closed"},
        EndCase{"EndInsideAHeader", true,
                [](auto*, FakeStream& s, auto&) {
                  s.Send(std::vector<std::uint8_t>{0, 0});
                  s.EndReading(Error("end", ErrorCode::kEof));
                },
                "stream ended after 2 of 4 bytes", "closed"},
        EndCase{"EndInsideABody", true,
                [](auto*, FakeStream& s, auto&) {
                  s.Send(HeaderOf(10));
                  s.Send(std::vector<std::uint8_t>{1, 2, 3});
                  s.EndReading(Error("end", ErrorCode::kEof));
                },
                "stream ended after 3 of 10 bytes", "closed"},
        EndCase{"PeerClosedTheSession", true,
                [](auto*, FakeStream& s, auto&) {
                  s.EndReading(Error("session closed by the peer with code 7: bye",
                                     ErrorCode::kPeerClosedSession));
                },
                "closed by the peer", "closed"},
        EndCase{"PeerClosedTheConnection", true,
                [](auto*, FakeStream& s, auto&) {
                  s.EndReading(Error("connection closed by the peer with code 0x0",
                                     ErrorCode::kPeerClosedConnection));
                },
                "closed by the peer", "closed"},
        EndCase{"StreamReset", true,
                [](auto*, FakeStream& s, auto&) {
                  s.EndReading(Error("stream reset by the peer with code 9"));
                },
                "stream reset by the peer with code 9", "closed"},
        EndCase{"IdleTimeout", true,
                [](auto*, FakeStream& s, auto&) {
                  s.EndReading(Error("idle timeout", ErrorCode::kTimeout));
                },
                "idle timeout", "closed"},
        EndCase{"WriteFailed", true,
                [](RelayTest* t, FakeStream& s, auto&) {
                  s.FailWrites(Error("stream stopped by the peer with code 4"));
                  EXPECT_TRUE(t->HostSends(Pattern(3)));
                },
                "stream stopped by the peer with code 4", "closed"},
        EndCase{"HostDisconnect", true, [](auto*, auto&, WTServer& w) { w.Disconnect(kId); },
                "closed by the host", ""},
        EndCase{"AdmissionDeadline", false, [](auto*, auto&, auto&) {},
                "no Lunvo handshake in time", "failed"}),
    [](const testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

TEST_F(RelayTest, NoStreamInTimeEndsSilentlyAndFreesTheIdentifier) {
  StartServer({.stream_deadline = 200ms});
  auto sess = Open();
  auto closed = sess->WaitClosed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "no stream opened");
  EXPECT_TRUE(host_.Silent());
  EXPECT_EQ(server_->AdmissionForTest().PendingForTest(), 0);
  EXPECT_EQ(server_->AdmissionForTest().reserve(kId, server_->ListenerForTest().get()), 0);
  for (auto& r : logs_.Records()) EXPECT_NE(r["msg"], "WebTransport session closed");
}

TEST_F(RelayTest, SessionEndingBeforeItsStreamEndsSilently) {
  auto sess = Open();
  sess->End(Error("connection closed by the peer", ErrorCode::kPeerClosedConnection));
  auto closed = sess->WaitClosed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "no stream opened");
  EXPECT_TRUE(host_.Silent());
  EXPECT_EQ(server_->AdmissionForTest().PendingForTest(), 0);
}

TEST_F(RelayTest, StopBeforeTheStreamEndsSilently) {
  auto sess = Open();
  server_->Start(0, "", "127.0.0.2");  // another host: the listener is replaced
  auto state = host_.Expect<WTStatePayload>(FrameType::kWtState);
  EXPECT_TRUE(state.listening);
  auto closed = sess->WaitClosed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "server stopped");
  EXPECT_TRUE(host_.Silent());
  EXPECT_EQ(server_->AdmissionForTest().PendingForTest(), 0);
}

TEST_F(RelayTest, FurtherStreamsAreRefusedWhileTheFirstGoesOn) {
  auto sess = Open();
  auto stream = Announce(*sess);
  auto second = sess->OpenStream(true);
  auto uni = sess->OpenStream(false);
  EXPECT_EQ(second->CancelledRead(), 0u);
  EXPECT_EQ(second->CancelledWrite(), 0u);
  EXPECT_EQ(uni->CancelledRead(), 0u);
  EXPECT_FALSE(uni->CancelledWrite());
  stream->SendMessage(Pattern(7));
  auto f = host_.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(DataOf(*f).second, Pattern(7));
}

TEST_F(RelayTest, HostMessagesOutsideTheLimitsAreRefusedAndTheSessionGoesOn) {
  auto sess = Open();
  auto stream = Announce(*sess);
  for (std::size_t n : {std::size_t{0}, std::size_t{1048577}}) {
    auto st = HostSends(std::vector<std::uint8_t>(n));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              "frame of " + std::to_string(n) + " bytes for " + kId + " (limit 1048576)");
  }
  ASSERT_TRUE(HostSends(Pattern(2)));
  EXPECT_EQ(stream->WaitWritten(6), Framed(Pattern(2)));
  EXPECT_EQ(server_->SendData("wt:NoSuchSession000", Shared(Pattern(1))).error().text(),
            "no WebTransport session wt:NoSuchSession000");
  auto held = server_->AdmissionForTest().session(kId);
  server_->Disconnect(kId);
  EXPECT_EQ(held->send(Shared(Pattern(1))).error().text(),
            "WebTransport session " + kId + " is closed");
}

TEST_F(RelayTest, QueueMayReachTheCapButNotPassIt) {
  auto sess = Open();
  auto stream = Announce(*sess);
  server_->Admit(kId);
  stream->HoldWrites();  // the browser takes nothing: every byte stays queued
  ASSERT_TRUE(HostSends(Pattern(1048576)));
  EXPECT_TRUE(host_.Silent(100ms)) << "no FLOW at exactly 1 MiB";
  ASSERT_TRUE(HostSends(Pattern(1024)));
  auto flow = host_.Expect<FlowPayload>(FrameType::kFlow);
  EXPECT_EQ(flow, (FlowPayload{kId, true}));
  for (int i = 0; i < 14; ++i) ASSERT_TRUE(HostSends(Pattern(1048576)));
  ASSERT_TRUE(HostSends(Pattern(1048576 - 1024)));  // exactly 16 MiB queued
  EXPECT_TRUE(host_.Silent(100ms)) << "FLOW is not repeated while paused";
  auto over = HostSends(Pattern(1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "send queue for " + kId + " is full");
  auto status = host_.Expect<StatusPayload>(FrameType::kStatus);
  EXPECT_EQ(status, (StatusPayload{kId, "failed", "the host kept sending while paused"}));
  EXPECT_EQ(sess->WaitClosed()->reason, "the host kept sending while paused");
}

// A host that ignores FLOW with one-byte messages meets the cap after 16 MiB
// of what they count (1 KiB each, more than each holds), not after 16
// million of them; FLOW paused it after 1 MiB of that.
TEST_F(RelayTest, TinyMessagesAreBoundedByWhatTheyHold) {
  auto sess = Open();
  auto stream = Announce(*sess);
  server_->Admit(kId);
  stream->HoldWrites();
  const std::size_t fit = kWtQueueCap / MessageCharge(1);
  for (std::size_t i = 0; i < fit; ++i) {
    ASSERT_TRUE(HostSends(Pattern(1))) << i;
    if (i == kWtPauseAbove / MessageCharge(1)) {
      EXPECT_EQ(host_.Expect<FlowPayload>(FrameType::kFlow), (FlowPayload{kId, true})) << i;
    }
  }
  EXPECT_FALSE(HostSends(Pattern(1)));
  EXPECT_EQ(host_.Expect<StatusPayload>(FrameType::kStatus),
            (StatusPayload{kId, "failed", "the host kept sending while paused"}));
}

TEST_F(RelayTest, FlowResumesOnceTheQueueDrainsTo256KiB) {
  auto sess = Open();
  auto stream = Announce(*sess);
  server_->Admit(kId);
  stream->HoldWrites();
  constexpr std::size_t kQuarter = 262144;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(HostSends(Pattern(kQuarter)));
  EXPECT_TRUE(host_.Silent(100ms));
  ASSERT_TRUE(HostSends(Pattern(kQuarter)));  // 1.25 MiB queued
  EXPECT_EQ(host_.Expect<FlowPayload>(FrameType::kFlow), (FlowPayload{kId, true}));
  // Each message written takes its bytes off the queue: 1 MiB, 768 KiB and
  // 512 KiB left say nothing; 256 KiB left resumes.
  for (int i = 1; i <= 4; ++i) {
    stream->AllowWrites(4 + kQuarter);
    stream->WaitWritten(i * (4 + kQuarter));
    if (i < 4) {
      EXPECT_TRUE(host_.Silent(100ms)) << i;
    } else {
      EXPECT_EQ(host_.Expect<FlowPayload>(FrameType::kFlow), (FlowPayload{kId, false}));
    }
  }
  stream->AllowWrites(4 + kQuarter);
  stream->WaitWritten(5 * (4 + kQuarter));
  EXPECT_TRUE(host_.Silent(100ms));
}

TEST_F(RelayTest, AdmissionEndsTheDeadlineAndFreesTheSlot) {
  StartServer({.admit_deadline = 300ms});
  auto sess = Open();
  auto stream = Announce(*sess);
  EXPECT_EQ(server_->AdmissionForTest().PendingForTest(), 1);
  ASSERT_TRUE(HostSends(Pattern(3)));  // before admission, relayed as usual
  EXPECT_EQ(stream->WaitWritten(7), Framed(Pattern(3)));
  server_->Admit(kId);
  server_->Admit(kId);
  server_->Admit("wt:NeverAnnounced0000");
  EXPECT_EQ(server_->AdmissionForTest().PendingForTest(), 0);
  EXPECT_TRUE(host_.Silent(600ms)) << "no deadline after admission";
  EXPECT_FALSE(sess->WaitClosed(10ms));
  // The claim lasts as long as the session.
  EXPECT_EQ(server_->AdmissionForTest().reserve(kId, server_->ListenerForTest().get()), 409);
}

TEST_F(RelayTest, HostUnreachableEndsTheSessionWithoutStatus) {
  auto sess = Open();
  auto stream = Announce(*sess);
  host_.Hangup();
  stream->SendMessage(Pattern(4));
  auto closed = sess->WaitClosed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "host unreachable");
  auto record = CloseRecord();
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["reason"], "host unreachable");
}

TEST_F(RelayTest, AnnouncementThatCannotBeWrittenEndsTheSession) {
  auto sess = Open();
  host_.Hangup();
  sess->OpenStream(true);
  auto closed = sess->WaitClosed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "host unreachable");
  // The browser hears of the close before the session leaves the table;
  // the close record is written after it has.
  ASSERT_TRUE(CloseRecord());
  EXPECT_EQ(server_->AdmissionForTest().session(kId), nullptr);
}

// A host that stops reading holds the browser back instead of failing it:
// the session stops reading the stream, the loop goes on serving (the
// other direction keeps flowing), and once the host reads again every
// message arrives, whole and in order.
TEST_F(RelayTest, SlowHostHoldsTheBrowserWithoutLosingAnything) {
  auto sess = Open();
  auto stream = Announce(*sess);
  server_->Admit(kId);
  host_.HoldReading();
  constexpr int kMessages = 64;
  constexpr std::size_t kSize = 256 * 1024;  // 16 MiB in all
  for (int i = 0; i < kMessages; ++i) stream->SendMessage(Pattern(kSize, static_cast<std::uint8_t>(i)));
  // The session stops once the host's socket and its queue are full.
  std::size_t last = SIZE_MAX;
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(50ms);
    const std::size_t now = stream->unread();
    if (now == last) break;
    last = now;
  }
  EXPECT_GT(stream->unread(), kMessages * (4 + kSize) / 2) << "the browser was not held back";
  // Meanwhile the loop is free: it runs other work and relays host messages.
  EXPECT_TRUE(stream->OnLoop([] {}));
  ASSERT_TRUE(HostSends(Pattern(9)));
  EXPECT_EQ(stream->WaitWritten(13), Framed(Pattern(9)));

  host_.ResumeReading();
  for (int i = 0; i < kMessages; ++i) {
    auto f = host_.Next();
    ASSERT_TRUE(f) << "message " << i;
    ASSERT_EQ(f->type, static_cast<std::uint8_t>(FrameType::kData)) << i;
    auto [id, bytes] = DataOf(*f);
    EXPECT_EQ(id, kId);
    ASSERT_EQ(bytes, Pattern(kSize, static_cast<std::uint8_t>(i))) << "message " << i;
  }
  EXPECT_EQ(stream->unread(), 0u);
  // The session goes on as before.
  stream->SendMessage(Pattern(5));
  auto f = host_.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(DataOf(*f).second, Pattern(5));
  EXPECT_FALSE(sess->WaitClosed(10ms));
}

// A browser comes back with the same identifier while the host has not yet
// read the old session's messages: the new session is accepted at once, and
// the host reads the old one to its end (what was on its way, then its
// STATUS; the rest of its queue is dropped) before anything of the new one.
TEST_F(RelayTest, ASessionUnderAReusedIdentifierWaitsForTheOldOnesEnd) {
  StartServer({.admit_deadline = 300ms});
  auto old_sess = Open();
  auto old_stream = Announce(*old_sess);
  host_.HoldReading();
  constexpr int kMessages = 48;
  constexpr std::size_t kSize = 65536;  // 3 MiB in all: the host's queue fills
  for (int i = 0; i < kMessages; ++i) old_stream->SendMessage(Pattern(kSize, 1));
  auto closed = old_sess->WaitClosed();
  ASSERT_TRUE(closed);
  ASSERT_EQ(closed->reason, "no Lunvo handshake in time");
  const int read = kMessages - static_cast<int>(old_stream->unread() / (4 + kSize));

  auto listener = server_->ListenerForTest();
  ASSERT_EQ(server_->AdmissionForTest().reserve(kId, listener.get()), 0)
      << "the identifier is free at once";
  auto new_sess = std::make_shared<FakeSession>();
  server_->OpenSession(kId, listener, new_sess, "https://app.example");
  auto new_stream = new_sess->OpenStream(true);
  new_stream->SendMessage(Pattern(7, 200));
  for (int i = 0; i < 500 && !server_->AdmissionForTest().session(kId); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_NE(server_->AdmissionForTest().session(kId), nullptr)
      << "the new session was not announced";
  for (int i = 0; i < 500 && new_stream->unread() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(new_stream->unread(), 0u) << "the new session reads at once";
  server_->Admit(kId);

  host_.ResumeReading();
  int old_messages = 0;
  std::optional<Frame> f;
  while ((f = host_.Next()) && f->type == static_cast<std::uint8_t>(FrameType::kData)) {
    EXPECT_EQ(DataOf(*f).second, Pattern(kSize, 1)) << "message " << old_messages;
    ++old_messages;
  }
  ASSERT_TRUE(f);
  ASSERT_EQ(f->type, static_cast<std::uint8_t>(FrameType::kStatus));
  EXPECT_EQ(DecodeRecord<StatusPayload>(f->payload.span()),
            (StatusPayload{kId, "failed", "no Lunvo handshake in time"}));
  // What the socket held and the batch on its way, not the rest of the
  // megabyte that waited in the queue.
  EXPECT_LE(old_messages + 4, read);
  EXPECT_EQ(host_.Expect<WTSessionPayload>(FrameType::kWtSession).connection_id, kId);
  auto first = host_.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(DataOf(*first), (std::pair{kId, Pattern(7, 200)}));
  EXPECT_TRUE(host_.Silent());
}

// A DISCONNECT from a host that is behind: the messages of that session
// that had not started on their way to the host are dropped.
TEST_F(RelayTest, DisconnectDropsTheMessagesNotYetOnTheirWay) {
  auto sess = Open();
  auto stream = Announce(*sess);
  server_->Admit(kId);
  host_.HoldReading();
  constexpr int kMessages = 48;
  constexpr std::size_t kSize = 65536;
  for (int i = 0; i < kMessages; ++i) stream->SendMessage(Pattern(kSize, 3));
  // The session stops reading once the queue holds its high mark.
  std::size_t last = SIZE_MAX;
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(20ms);
    if (stream->unread() == last) break;
    last = stream->unread();
  }
  ASSERT_GT(stream->unread(), 0u);
  const int read = kMessages - static_cast<int>(stream->unread() / (4 + kSize));
  server_->Disconnect(kId);
  ASSERT_TRUE(sess->WaitClosed());
  host_.ResumeReading();
  int delivered = 0;
  while (auto f = host_.Next(300ms)) {
    ASSERT_EQ(f->type, static_cast<std::uint8_t>(FrameType::kData)) << "no STATUS after DISCONNECT";
    EXPECT_EQ(DataOf(*f).second, Pattern(kSize, 3));
    ++delivered;
  }
  // What the socket held and the batch on its way, not the rest of the
  // megabyte that waited in the queue.
  EXPECT_LE(delivered + 4, read);
}

// Closing while the loop waits for room on the stream: the browser hears of
// the close, nothing more is written, and the waiting write keeps nothing
// alive.
TEST_F(RelayTest, CloseWhileAWriteWaitsOnTheLoop) {
  auto sess = Open();
  auto stream = Announce(*sess);
  stream->HoldWrites();
  ASSERT_TRUE(HostSends(Pattern(1000)));
  ASSERT_TRUE(stream->WaitWriterBlocked());
  std::weak_ptr<wtSession> weak = server_->AdmissionForTest().session(kId);
  ASSERT_FALSE(weak.expired());
  server_->Disconnect(kId);
  auto closed = sess->WaitClosed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "closed by the host");
  stream->AllowWrites(SIZE_MAX / 4);
  EXPECT_TRUE(stream->OnLoop([] {}));
  EXPECT_TRUE(stream->WaitWritten(0).empty());
  for (int i = 0; i < 200 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(weak.expired()) << "the closed session is still held";
  EXPECT_TRUE(host_.Silent());
}

// The browser's address changes under a live session: one INFO record with
// the new address's class, never the address.
TEST_F(RelayTest, PathChangesAreLoggedByAddressClassOnly) {
  auto sess = Open();
  auto stream = Announce(*sess);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.0.2.9:4433", "public-v4"}, {"[fd00::7]:50000", "lan-v6"}, {"10.1.2.3:1", "lan-v4"}};
  for (const auto& [remote, cls] : cases) {
    sess->ChangePath(remote);
    std::optional<nlohmann::json> record;
    for (auto& r : logs_.Records()) {
      if (r["msg"] == "Connection path changed") record = r;
    }
    ASSERT_TRUE(record) << remote;
    EXPECT_EQ((*record)["level"], "INFO");
    EXPECT_EQ((*record)["connectionId"], kId);
    EXPECT_EQ((*record)["addressClass"], cls) << remote;
    const std::string host = remote.substr(0, remote.rfind(':'));
    for (const auto& line : logs_.Lines()) EXPECT_EQ(line.find(host), std::string::npos) << line;
  }
}

// Whether a session's browser is gone, from its silence: only what it left
// unanswered counts; a browser that is merely quiet is asked for an answer.
TEST_F(RelayTest, ABrowserIsGoneOnlyWhenItLeavesUsUnanswered) {
  auto sess = Open();
  Announce(*sess);
  auto session = server_->AdmissionForTest().session(kId);
  ASSERT_TRUE(session);
  struct Case {
    std::chrono::milliseconds heard_ago, unanswered_for;
    bool gone, probed;
  };
  const std::vector<Case> cases = {
      {0ms, 0ms, false, false},       // it just spoke
      {2999ms, 0ms, false, false},    // quiet, not yet long
      {9000ms, 0ms, false, true},     // quiet between keep-alives: asked
      {9000ms, 2999ms, false, true},  // asked, the answer may still come
      {9000ms, 3000ms, true, false},  // left unanswered: gone
  };
  for (const Case& c : cases) {
    sess->SetSilence({c.heard_ago, c.unanswered_for});
    const int before = sess->probes();
    EXPECT_EQ(session->BrowserGone(3s), c.gone)
        << c.heard_ago.count() << "/" << c.unanswered_for.count();
    EXPECT_EQ(sess->probes() > before, c.probed) << c.heard_ago.count();
  }
}

}  // namespace
}  // namespace lunvo::wt_testing
