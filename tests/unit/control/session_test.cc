#include "session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log.h"
#include "main_loop.h"
#include "platform_io.h"
#include "process_env.h"
#include "protocol_records.h"
#include "session_fixture.h"
#include "test_support.h"

namespace lunvo {
using namespace lunvo::control;
namespace {

using testing_support::LogCapture;
using testing_support::SessionFixture;

// Subsystems that note every call (as "webrtc Connect a") and write, on
// their own frames, SIGNAL_IN "<name>:<identifier>" for the host to see;
// their destructors note "<name> ended" and still write STATUS "<name>".
struct Calls {
  std::mutex mu;
  std::vector<std::string> list;
  void Add(std::string call) {
    std::lock_guard lock(mu);
    list.push_back(std::move(call));
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(list, {});
  }
};

class NotingWebRtc : public WebRtcSubsystem {
 public:
  NotingWebRtc(const SessionServices& services, Calls& calls)
      : writer_(services.writer), calls_(calls) {}
  ~NotingWebRtc() override {
    calls_.Add("webrtc ended");
    (void)writer_.WriteFrame(FrameType::kStatus, AsBytes("webrtc"));
  }
  Status Connect(const ConnectPayload& p) override { return Note("Connect", p.connection_id); }
  void Disconnect(const std::string& id) override { (void)Note("Disconnect", id); }
  Status Signal(const SignalPayload& p) override { return Note("Signal", p.connection_id); }
  Status SendData(const std::string& id, std::span<const std::uint8_t>) override {
    return Note("SendData", id);
  }
  void Configure(const std::vector<ICEServerConfig>& servers) override {
    (void)Note("Configure", std::to_string(servers.size()));
  }

 private:
  Status Note(std::string_view call, std::string_view id) {
    calls_.Add("webrtc " + std::string(call) + " " + std::string(id));
    (void)writer_.WriteFrame(FrameType::kSignalIn, AsBytes("webrtc:" + std::string(id)));
    return {};
  }
  FrameWriter& writer_;
  Calls& calls_;
};

class NotingWebTransport : public WebTransportSubsystem {
 public:
  NotingWebTransport(const SessionServices& services, Calls& calls)
      : writer_(services.writer), calls_(calls) {}
  ~NotingWebTransport() override {
    calls_.Add("webtransport ended");
    (void)writer_.WriteFrame(FrameType::kStatus, AsBytes("webtransport"));
  }
  void Start(const WTStartPayload& p) override { (void)Note("Start", p.host); }
  void Admit(std::string_view id) override { (void)Note("Admit", id); }
  void Disconnect(std::string_view id) override { (void)Note("Disconnect", id); }
  Status SendData(std::string_view id, SharedBytes) override { return Note("SendData", id); }

 private:
  Status Note(std::string_view call, std::string_view id) {
    calls_.Add("webtransport " + std::string(call) + " " + std::string(id));
    (void)writer_.WriteFrame(FrameType::kSignalIn, AsBytes("webtransport:" + std::string(id)));
    return {};
  }
  FrameWriter& writer_;
  Calls& calls_;
};

SessionSubsystems Noting(Calls& calls) {
  return {
      .webrtc = [&calls](const SessionServices& services) {
        return std::make_unique<NotingWebRtc>(services, calls);
      },
      .webtransport = [&calls](const SessionServices& services) {
        return std::make_unique<NotingWebTransport>(services, calls);
      },
  };
}

TEST_F(SessionFixture, SubsystemsHandleTheirFramesAndTearDownInReverse) {
  Calls calls;
  StartSession(Noting(calls));
  ASSERT_TRUE(
      writer_->WriteFrame(FrameType::kWtAdmit, EncodeRecord(WTAdmitPayload{"x"})).has_value());
  auto reply = reader_->ReadFrame();
  ASSERT_TRUE(reply.has_value());
  // WT_ADMIT reaches WebTransport alone.
  EXPECT_EQ(reply->payload.str(), "webtransport:x");
  EndSession();
  EXPECT_EQ(calls.Take(), (std::vector<std::string>{"webtransport Admit x", "webtransport ended",
                                                    "webrtc ended"}));
  // The writer still works during teardown.
  EXPECT_EQ(reader_->ReadFrame()->payload.str(), "webtransport");
  EXPECT_EQ(reader_->ReadFrame()->payload.str(), "webrtc");
  EXPECT_TRUE(reader_->ReadFrame().error().Is(ErrorCode::kEof));  // connection closed last
}

// The routing table, row by row: which subsystem gets the frame and what
// the session logs.
struct RouteCase {
  std::string name;
  FrameType type;
  std::vector<std::uint8_t> payload;
  std::vector<std::string> calls;  // of the subsystems
  std::vector<std::string> logged;  // the "msg" of each log record, in order
  std::vector<StatusPayload> status = {};  // STATUS the session wrote itself
};

// A DATA payload for `id` carrying "x".
std::vector<std::uint8_t> Data(std::string_view id) {
  std::string p;
  p.push_back(static_cast<char>(id.size() >> 8));
  p.push_back(static_cast<char>(id.size()));
  p.append(id);
  p.push_back('x');
  return {p.begin(), p.end()};
}

const std::vector<std::uint8_t> kUndecodable = {0xc1};
// Names "wt:..." in its first bytes, but claims more identifier than it holds.
const std::vector<std::uint8_t> kShortWtData = {0x00, 0x10, 'w', 't', ':', 'a'};

std::vector<RouteCase> RouteCases() {
  const auto connect = [](std::string id) { return EncodeRecord(ConnectPayload{id, false, {}}); };
  const auto disconnect = [](std::string id) { return EncodeRecord(DisconnectPayload{id}); };
  const std::string reserved = "connection ids starting \"wt:\" are reserved for WebTransport";
  const std::vector<std::string> unknown = {"Unknown message type"};
  return {
      {"ConnectToWebRtc", FrameType::kConnect, connect("a"), {"webrtc Connect a"}, {"CONNECT"}},
      {"ConnectOfWtRefused", FrameType::kConnect, connect("wt:a"), {},
       {"CONNECT", "Error creating connection"}, {{"wt:a", "failed", reserved}}},
      {"SignalToWebRtc", FrameType::kSignalOut,
       EncodeRecord(SignalPayload{"a", "offer", MsgMap{}}), {"webrtc Signal a"}, {}},
      {"ConfigToWebRtc", FrameType::kConfig, EncodeRecord(ConfigPayload{}),
       {"webrtc Configure 0"}, {"CONFIG"}},
      {"StartToWebTransport", FrameType::kWtStart, EncodeRecord(WTStartPayload{0, "", "h"}),
       {"webtransport Start h"}, {"WT_START"}},
      {"AdmitToWebTransport", FrameType::kWtAdmit, EncodeRecord(WTAdmitPayload{"wt:a"}),
       {"webtransport Admit wt:a"}, {}},
      {"DisconnectToWebRtc", FrameType::kDisconnect, disconnect("a"), {"webrtc Disconnect a"},
       {"DISCONNECT"}},
      {"DisconnectOfWtToWebTransport", FrameType::kDisconnect, disconnect("wt:a"),
       {"webtransport Disconnect wt:a"}, {"DISCONNECT"}},
      {"DisconnectUndecodable", FrameType::kDisconnect, kUndecodable, {},
       {"Error decoding DISCONNECT"}},
      {"DataToWebRtc", FrameType::kData, Data("a"), {"webrtc SendData a"}, {}},
      {"DataOfWtToWebTransport", FrameType::kData, Data("wt:a"), {"webtransport SendData wt:a"},
       {}},
      {"DataUnparsable", FrameType::kData, {0x00}, {}, {"Error parsing DATA frame"}},
      {"DataOfWtUnparsable", FrameType::kData, kShortWtData, {}, {"Error parsing DATA frame"}},
      {"SignalInIsUnknown", FrameType::kSignalIn, {}, {}, unknown},
  };
}

class RouteTest : public SessionFixture, public testing::WithParamInterface<RouteCase> {
 protected:
  Calls calls_;  // outlives the session, which ends in TearDown
};

TEST_P(RouteTest, GoesWhereItsTypeAndIdentifierSay) {
  const RouteCase& c = GetParam();
  StartSession(Noting(calls_));
  ASSERT_TRUE(writer_->WriteFrame(c.type, c.payload).has_value());
  std::vector<std::string> replies;
  std::vector<StatusPayload> status;
  for (const Frame& f : Sync()) {
    if (f.type == static_cast<std::uint8_t>(FrameType::kStatus)) {
      status.push_back(DecodeRecord<StatusPayload>(f.payload.span()).value());
    } else {
      replies.emplace_back(f.payload.str());
    }
  }
  std::vector<std::string> logged;
  for (const auto& r : logs_.Records()) logged.push_back(r["msg"].get<std::string>());
  EXPECT_EQ(calls_.Take(), c.calls);
  EXPECT_EQ(logged, c.logged);
  EXPECT_EQ(status, c.status);
  // Each call the subsystem noted is the one reply the host got.
  EXPECT_EQ(replies.size(), c.calls.size());
}

INSTANTIATE_TEST_SUITE_P(Rows, RouteTest, testing::ValuesIn(RouteCases()),
                         [](const testing::TestParamInfo<RouteCase>& info) {
                           return info.param.name;
                         });

TEST_F(SessionFixture, FailedAuthMakesNothingAndCloses) {
  bool made = false;
  SessionSubsystems subsystems;
  subsystems.webrtc = [&made](const SessionServices&) -> std::unique_ptr<WebRtcSubsystem> {
    made = true;
    return nullptr;
  };
  subsystems.webtransport =
      [&made](const SessionServices&) -> std::unique_ptr<WebTransportSubsystem> {
    made = true;
    return nullptr;
  };
  StartSession(std::move(subsystems), "tok");
  ASSERT_TRUE(writer_->WriteFrame(FrameType::kAuth, EncodeRecord(AuthPayload{"tok!"})).has_value());
  auto res = reader_->ReadFrame();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(DecodeRecord<AuthResultPayload>(res->payload.span()).value(),
            (AuthResultPayload{false, "invalid token"}));
  EXPECT_TRUE(reader_->ReadFrame().error().Is(ErrorCode::kEof));
  server_.join();
  EXPECT_FALSE(made);
}

TEST_F(SessionFixture, PingAndUnknownTypes) {
  StartSession();
  ASSERT_TRUE(writer_->WriteFrame(12, AsBytes("zz")).has_value());
  ASSERT_TRUE(writer_->WriteFrame(FrameType::kPing, AsBytes("payload")).has_value());
  auto pong = reader_->ReadFrame();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->type, 8);
  EXPECT_TRUE(pong->payload.empty());
  EndSession();
  const auto lines = logs_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"msg\":\"Unknown message type\",\"type\":\"0x0c\""), std::string::npos);
  EXPECT_NE(
      lines[1].find("\"msg\":\"Error reading frame\",\"error\":\"reading frame length: EOF\""),
      std::string::npos);
}

TEST(AuthToken, MatchesOnlyTheSameBytesAndKeepsNoCopyOfTheSecret) {
  struct Case {
    const char* name;
    std::string secret;
    std::string presented;
    bool match;
  } cases[] = {
      {"same", "secret", "secret", true},
      {"last byte differs", "secret", "secreT", false},
      {"first byte differs", "secret", "Secret", false},
      {"one byte longer", "secret", "secret!", false},
      {"empty presented", "secret", "", false},
      {"prefix", "secret", "secre", false},
      {"NUL inside", std::string("a\0b", 3), std::string("a\0c", 3), false},
      {"NUL inside, same", std::string("a\0b", 3), std::string("a\0b", 3), true},
      {"disabled matches nothing", "", "", false},
  };
  for (Case& c : cases) {
    std::string secret = c.secret;
    const AuthToken token = AuthToken::FromSecret(secret);
    EXPECT_TRUE(secret.empty()) << c.name;  // taken and wiped
    EXPECT_EQ(token.enabled(), !c.secret.empty()) << c.name;
    EXPECT_EQ(token.Matches(c.presented), c.match) << c.name;
  }
}

TEST(TakeAuthToken, RemovesTheVariableWhetherSetOrNot) {
  ::setenv("LUNVO_SIDECAR_AUTH_TOKEN", "abc", 1);
  // The value's own bytes, which the kernel shows other processes of the
  // user as the process's environment, are overwritten before removal.
  const char* value = std::getenv("LUNVO_SIDECAR_AUTH_TOKEN");
  EXPECT_EQ(TakeAuthToken(), "abc");
  EXPECT_EQ(std::string_view(value, 3), std::string_view("\0\0\0", 3));
  EXPECT_EQ(std::getenv("LUNVO_SIDECAR_AUTH_TOKEN"), nullptr);
  EXPECT_EQ(TakeAuthToken(), "");
  EXPECT_EQ(std::getenv("LUNVO_SIDECAR_AUTH_TOKEN"), nullptr);
}

TEST(MainQueues, SignalsBeyondOneAreDroppedAndBothKindsAreTaken) {
  MainQueues q;
  q.OfferSignal(15);
  q.OfferSignal(2);  // dropped: the queue holds one
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  UniqueFd keep(fds[1]);
  ASSERT_TRUE(q.PushConnection(UniqueFd(fds[0])));
  int signals = 0, conns = 0;
  for (int i = 0; i < 2; ++i) {
    auto item = q.Take();
    if (auto* s = std::get_if<int>(&item)) {
      EXPECT_EQ(*s, 15);
      ++signals;
    } else {
      ++conns;
    }
  }
  EXPECT_EQ(signals, 1);
  EXPECT_EQ(conns, 1);
  q.Close();
  EXPECT_FALSE(q.PushConnection(UniqueFd()));
}

TEST(MainQueues, ChoosesEitherWhenBothWait) {
  int signal_first = 0;
  for (int i = 0; i < 200; ++i) {
    MainQueues q;
    ASSERT_TRUE(q.PushConnection(UniqueFd()));
    q.OfferSignal(2);
    if (std::holds_alternative<int>(q.Take())) ++signal_first;
  }
  // Both outcomes occur (a fair coin fails this about once in 2^199 runs).
  EXPECT_GT(signal_first, 0);
  EXPECT_LT(signal_first, 200);
}

// Before authentication nothing past the largest AUTH payload is read:
// a client announcing a 16 MiB DATA frame is answered at once, without the
// session waiting for (or allocating) the body.
TEST_F(SessionFixture, BeforeAuthALongFrameIsRefusedUnread) {
  StartSession(testing_support::InertSubsystems(), "tok");
  const std::uint32_t len = 1 + 2 + 1 + 16 * 1024 * 1024;
  const std::uint8_t head[] = {static_cast<std::uint8_t>(len >> 24),
                               static_cast<std::uint8_t>(len >> 16),
                               static_cast<std::uint8_t>(len >> 8),
                               static_cast<std::uint8_t>(len),
                               static_cast<std::uint8_t>(FrameType::kData),
                               0,
                               1,
                               'a'};
  ASSERT_EQ(::write(host_.get(), head, sizeof head), static_cast<ssize_t>(sizeof head));
  auto res = reader_->ReadFrame();
  ASSERT_TRUE(res.has_value()) << res.error().text();
  EXPECT_EQ(DecodeRecord<AuthResultPayload>(res->payload.span()).value(),
            (AuthResultPayload{false, "first frame must be AUTH"}));
  server_.join();
  EXPECT_FALSE(authenticated_);
}

// A client that connects and sends nothing, or only part of a frame, is
// closed once its time to authenticate is up.
TEST_F(SessionFixture, ClientsThatDoNotAuthenticateInTimeAreClosed) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> sent;
    const char* error;
  } cases[] = {
      {"nothing", {}, "reading frame length: no AUTH within 200 ms"},
      {"half a length", {0, 0}, "reading frame length: no AUTH within 200 ms"},
      {"a header and part of the body",
       {0, 0, 0, 10, static_cast<std::uint8_t>(FrameType::kAuth), 0x81},
       "reading frame body (10 bytes): no AUTH within 200 ms"},
  };
  for (const Case& c : cases) {
    AuthGate gate(std::chrono::milliseconds(200));
    StartSession(testing_support::InertSubsystems(), "tok", &gate);
    if (!c.sent.empty()) {
      ASSERT_EQ(::write(host_.get(), c.sent.data(), c.sent.size()),
                static_cast<ssize_t>(c.sent.size()));
    }
    // The sidecar ends the connection itself: the host only reads.
    EXPECT_TRUE(reader_->ReadFrame().error().Is(ErrorCode::kEof)) << c.name;
    server_.join();
    EXPECT_FALSE(authenticated_) << c.name;
    EXPECT_GT(gate.ServeNotBefore(), AuthGate::Clock::time_point{}) << c.name;
    auto records = logs_.Records();
    ASSERT_FALSE(records.empty()) << c.name;
    EXPECT_EQ(records.back()["msg"], "Error reading auth frame") << c.name;
    EXPECT_EQ(records.back()["error"], c.error) << c.name;
  }
}

// A guesser waits longer after each failure in a row, and its failures
// fill the log once per interval, with a count of the rest.
TEST(AuthGate, PausesGrowWhileFailuresGoOnAndRecordsAreCounted) {
  using namespace std::chrono_literals;
  AuthGate gate;
  const auto t0 = AuthGate::Clock::now();
  EXPECT_EQ(gate.ServeNotBefore(), AuthGate::Clock::time_point{});
  const std::chrono::milliseconds want[] = {200ms, 400ms, 800ms, 1600ms, 3200ms, 5000ms, 5000ms};
  for (auto pause : want) {
    gate.Failed(t0);
    EXPECT_EQ(gate.ServeNotBefore() - t0, pause);
  }
  gate.Succeeded();
  EXPECT_EQ(gate.ServeNotBefore(), AuthGate::Clock::time_point{});
  gate.Failed(t0);
  EXPECT_EQ(gate.ServeNotBefore() - t0, 200ms);

  LogCapture logs;
  EXPECT_TRUE(gate.MayLog(t0));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(gate.MayLog(t0 + 1s));
  EXPECT_TRUE(gate.MayLog(t0 + AuthGate::kLogInterval));
  auto records = logs.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["msg"], "Repeated authentication failures");
  EXPECT_EQ(records[0]["count"], 5);
}

TEST(MainQueues, AConnectionWaitsForItsTimeAndASignalDoesNot) {
  using namespace std::chrono_literals;
  MainQueues q;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  UniqueFd keep(fds[1]);
  ASSERT_TRUE(q.PushConnection(UniqueFd(fds[0])));
  const auto from = std::chrono::steady_clock::now() + 150ms;
  std::thread signal([&q] {
    std::this_thread::sleep_for(20ms);
    q.OfferSignal(15);
  });
  auto first = q.Take(from);  // the signal, long before the connection's time
  signal.join();
  ASSERT_TRUE(std::holds_alternative<int>(first));
  EXPECT_LT(std::chrono::steady_clock::now(), from);
  auto second = q.Take(from);
  EXPECT_TRUE(std::holds_alternative<UniqueFd>(second));
  EXPECT_GE(std::chrono::steady_clock::now(), from);
}

TEST(PeerUid, IsTheUserOfTheProcessAtTheOtherEnd) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  UniqueFd a(fds[0]), b(fds[1]);
  auto uid = PeerUid(a.get());
  ASSERT_TRUE(uid) << uid.error().text();
  EXPECT_EQ(*uid, ::geteuid());
}

// An AUTH payload past its limit is refused before it is stored or
// decoded, even when it starts with the right token.
TEST_F(SessionFixture, OversizedAuthIsAnInvalidPayload) {
  StartSession(testing_support::InertSubsystems(), "tok");
  auto payload = EncodeRecord(AuthPayload{"tok"});
  payload.resize(kMaxAuthPayload + 1, 0xc0);
  ASSERT_TRUE(writer_->WriteFrame(FrameType::kAuth, payload).has_value());
  auto res = reader_->ReadFrame();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(DecodeRecord<AuthResultPayload>(res->payload.span()).value(),
            (AuthResultPayload{false, "invalid AUTH payload"}));
  server_.join();
  auto records = logs_.Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0]["msg"], "Error decoding AUTH payload");
  EXPECT_EQ(records[0]["error"], "AUTH payload of 65537 bytes exceeds the limit of 65536 bytes");
}

}  // namespace
}  // namespace lunvo
