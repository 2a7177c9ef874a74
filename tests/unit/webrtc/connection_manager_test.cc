#include "connection_manager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_stack.h"
#include "log.h"
#include "protocol_records.h"
#include "test_support.h"
#include "unique_fd.h"

namespace lunvo {
using namespace lunvo::control;
using namespace lunvo::webrtc;
namespace {

using namespace std::chrono_literals;
using testing_rtc::FakeChannel;
using testing_rtc::FakeEngine;
using testing_rtc::FakePeer;

// -------------------------------------------------------------- fixture

class ConnectionTest : public testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ours_ = UniqueFd(fds[0]);
    host_ = UniqueFd(fds[1]);
    timeval tv{0, 100000};
    ::setsockopt(host_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    writer_ = std::make_unique<FrameWriter>(ours_.get());
    reader_ = std::make_unique<FrameReader>(host_.get());
    MakeManager(15s);
  }
  void TearDown() override {
    CloseAll();
    manager_.reset();
    relay_.reset();
  }
  // Closes every connection, then writes what they queued for the host and
  // ends the relay, as the client session's teardown does.
  void CloseAll() {
    manager_->CloseAll();
    relay_->Finish();
  }
  void MakeManager(std::chrono::nanoseconds timeout) {
    ConnectionOptions options;
    options.disconnect_timeout = timeout;
    MakeManager(options);
  }
  void MakeManager(ConnectionOptions options) {
    if (manager_) CloseAll();
    manager_.reset();
    relay_ = std::make_unique<HostRelay>(*writer_);
    manager_ =
        std::make_unique<ConnectionManager>(*writer_, *relay_, engine_, RtcConfiguration{}, options);
  }

  // The next frame to the host, or nothing within `wait`.
  std::optional<Frame> Next(std::chrono::milliseconds wait = 2000ms) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto f = reader_->ReadFrame();
      if (f) return *f;
    }
    return std::nullopt;
  }
  StatusPayload NextStatus() {
    auto f = Next();
    EXPECT_TRUE(f && f->type == static_cast<std::uint8_t>(FrameType::kStatus));
    if (!f) return {};
    return *DecodeRecord<StatusPayload>(f->payload.span());
  }
  FlowPayload NextFlow() {
    auto f = Next();
    EXPECT_TRUE(f && f->type == static_cast<std::uint8_t>(FrameType::kFlow));
    if (!f) return {};
    return *DecodeRecord<FlowPayload>(f->payload.span());
  }
  // The STATUS words that reach the host within `wait`; other frames are
  // skipped. Stops early after `stop_after` (if given).
  std::vector<std::string> Statuses(std::chrono::milliseconds wait,
                                    std::string_view stop_after = {}) {
    std::vector<std::string> out;
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto f = reader_->ReadFrame();
      if (!f || f->type != static_cast<std::uint8_t>(FrameType::kStatus)) continue;
      auto st = *DecodeRecord<StatusPayload>(f->payload.span());
      out.push_back(st.error.empty() ? st.status : st.status + ": " + st.error);
      if (!stop_after.empty() && out.back() == stop_after) break;
    }
    return out;
  }
  void ExpectNoFrame(std::chrono::milliseconds wait = 300ms) {
    auto f = Next(wait);
    EXPECT_FALSE(f) << "unexpected frame type " << int(f->type);
  }
  bool Logged(std::string_view needle) { return LogCount(needle) > 0; }
  int LogCount(std::string_view needle) {
    int n = 0;
    for (const auto& l : logs_.Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

  // A non-initiator connection whose remote channel has arrived and opened.
  std::shared_ptr<FakePeer> OpenConnection(const std::string& id) {
    EXPECT_TRUE(manager_->CreateConnection(id, false, {}));
    auto peer = engine_.Peer(engine_.peers.size() - 1);
    peer->h.on_data_channel(peer->channel);
    WaitFor([&] { return peer->channel->handlers().on_open != nullptr; });
    peer->channel->handlers().on_open();
    EXPECT_EQ(NextStatus().status, "connected");
    return peer;
  }
  template <typename F>
  void WaitFor(F cond) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!cond() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(cond());
  }

  FakeEngine engine_;
  UniqueFd ours_, host_;
  std::unique_ptr<FrameWriter> writer_;
  std::unique_ptr<FrameReader> reader_;
  std::unique_ptr<HostRelay> relay_;
  std::unique_ptr<ConnectionManager> manager_;
  testing_support::LogCapture logs_;
};

std::vector<std::uint8_t> Bytes(std::size_t n) { return std::vector<std::uint8_t>(n, 7); }

// ---------------------------------------------------------------- tests

TEST_F(ConnectionTest, InitiatorSendsOneOfferAndNonInitiatorNothing) {
  ASSERT_TRUE(manager_->CreateConnection("a", true, {}));
  auto f = Next();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->type, static_cast<std::uint8_t>(FrameType::kSignalIn));
  auto sig = *DecodeRecord<SignalPayload>(f->payload.span());
  EXPECT_EQ(sig.signal_type, "offer");
  EXPECT_EQ(sig.data, MsgValue(MsgMap{{"type", "offer"}, {"sdp", "v=0 offer"}}));
  ASSERT_TRUE(manager_->CreateConnection("b", false, {}));
  ExpectNoFrame();
}

TEST_F(ConnectionTest, CreationFailuresAreWrappedAndLeaveNothingRegistered) {
  engine_.create_error = Error("bad url");
  auto st = manager_->CreateConnection("a", true, {});
  EXPECT_EQ(st.error().text(), "creating PeerConnection: bad url");
  engine_.create_error.reset();

  engine_.prepare = [](FakePeer& p) { p.channel_error = Error("no sctp"); };
  EXPECT_EQ(manager_->CreateConnection("a", true, {}).error().text(),
            "creating data channel: no sctp");
  engine_.prepare = [](FakePeer& p) { p.offer_error = Error("no offer"); };
  EXPECT_EQ(manager_->CreateConnection("a", true, {}).error().text(), "creating offer: no offer");
  EXPECT_EQ(manager_->SizeForTest(), 0u);
  // The closed stack connections still report their close.
  EXPECT_EQ(NextStatus().status, "closed");
  EXPECT_EQ(NextStatus().status, "closed");
}

TEST_F(ConnectionTest, IceConfigChoice) {
  manager_->SetICEConfig({{{"stun:a"}, "u", "p"}});
  ASSERT_TRUE(manager_->CreateConnection("a", false, {}));
  ASSERT_TRUE(manager_->CreateConnection("b", false, {{{"turn:b"}, "x", ""}}));
  manager_->SetICEConfig({});
  ASSERT_TRUE(manager_->CreateConnection("c", false, {}));
  EXPECT_EQ(engine_.configs[0], (RtcConfiguration{{{{"stun:a"}, "u", "p"}}}));
  EXPECT_EQ(engine_.configs[1], (RtcConfiguration{{{{"turn:b"}, "x", ""}}}));
  EXPECT_EQ(engine_.configs[2], RtcConfiguration{});
  EXPECT_EQ(DefaultICEConfig().servers.size(), 1u);
  EXPECT_EQ(DefaultICEConfig().servers[0].urls.size(), 5u);
}

TEST_F(ConnectionTest, SignalErrors) {
  ASSERT_TRUE(manager_->CreateConnection("a", false, {}));
  auto peer = engine_.Peer(0);
  struct Case {
    std::string type;
    MsgValue data;
    std::string error;
  } cases[] = {
      {"offer", MsgValue("text"), "signal data is not a map"},
      {"bogus", MsgValue(MsgList{}), "signal data is not a map"},
      {"pranswer", MsgValue(MsgMap{}), "unknown signal type: pranswer"},
      {"rollback", MsgValue(MsgMap{}), "unknown signal type: rollback"},
      {"Offer", MsgValue(MsgMap{}), "unknown signal type: Offer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(manager_->HandleSignal("a", c.type, c.data).error().text(), c.error) << c.type;
  }
  EXPECT_EQ(manager_->HandleSignal("x", "offer", MsgMap{}).error().text(),
            "no connection found for x");
  peer->remote_error = Error("empty sdp");
  EXPECT_EQ(manager_->HandleSignal("a", "offer", MsgMap{}).error().text(),
            "setting remote description (offer): empty sdp");
  EXPECT_EQ(manager_->HandleSignal("a", "answer", MsgMap{}).error().text(),
            "setting remote description (answer): empty sdp");
  manager_->RemoveConnection("a");
  EXPECT_EQ(peer->closes, 1);
}

TEST_F(ConnectionTest, OfferIsAnsweredAndCandidatesTakeOnlyFloatIndexes) {
  ASSERT_TRUE(manager_->CreateConnection("a", false, {}));
  auto peer = engine_.Peer(0);
  ASSERT_TRUE(manager_->HandleSignal("a", "offer", MsgMap{{"type", "offer"}, {"sdp", "v=0 o"}}));
  auto f = Next();
  ASSERT_TRUE(f);
  auto sig = *DecodeRecord<SignalPayload>(f->payload.span());
  EXPECT_EQ(sig.signal_type, "answer");
  EXPECT_EQ(sig.data, MsgValue(MsgMap{{"type", "answer"}, {"sdp", "v=0 answer"}}));
  ASSERT_TRUE(manager_->HandleSignal("a", "answer", MsgMap{{"sdp", "v=0 a"}}));
  ExpectNoFrame();

  struct Case {
    MsgValue index;
    std::uint16_t want;
  } cases[] = {{MsgValue(std::int64_t{1}), 0}, {MsgValue(1.0), 1},      {MsgValue(2.9), 2},
               {MsgValue(65537.0), 1},         {MsgValue(-1.0), 65535}, {MsgValue(), 0},
               {MsgValue(1.0f), 0}};  // a float 32 is not the float 64 that counts
  for (const auto& c : cases) {
    MsgMap m{{"candidate", "candidate:1 1 udp 1 10.0.0.1 9 typ host"}, {"sdpMLineIndex", c.index}};
    ASSERT_TRUE(manager_->HandleSignal("a", "candidate", m));
    EXPECT_EQ(peer->candidates.back().sdp_mline_index, c.want);
    EXPECT_EQ(peer->candidates.back().sdp_mid, "");
  }
}

TEST_F(ConnectionTest, SendDataRefusals) {
  ASSERT_TRUE(manager_->CreateConnection("i", true, {}));
  ASSERT_TRUE(Next());  // the offer
  auto one = Bytes(1);
  EXPECT_EQ(manager_->SendData("i", one).error().text(),
            "data channel not ready for i (dc=true, ready=false)");
  ASSERT_TRUE(manager_->CreateConnection("n", false, {}));
  EXPECT_EQ(manager_->SendData("n", one).error().text(),
            "data channel not ready for n (dc=false, ready=false)");

  auto peer = OpenConnection("o");
  EXPECT_TRUE(manager_->SendData("o", {}));
  EXPECT_TRUE(peer->channel->sent.back().empty());
  EXPECT_TRUE(manager_->SendData("o", Bytes(16777216)));
  EXPECT_EQ(manager_->SendData("o", Bytes(16777217)).error().text(),
            "message too large (16777217 bytes, max 16777216) - application layer must chunk "
            "via sendRawBytes");
  peer->channel->send_error = Error("queue full");
  EXPECT_EQ(manager_->SendData("o", one).error().text(), "queue full");
  auto conn = manager_->Find("o");
  manager_->RemoveConnection("o");
  EXPECT_EQ(conn->SendData(one).error().text(), "connection o is closed");
  EXPECT_EQ(conn->handleSignal("offer", MsgMap{}).error().text(), "connection o is closed");
}

TEST_F(ConnectionTest, FlowPausesAboveOneMebibyteAndResumesOnce) {
  auto peer = OpenConnection("c");
  ASSERT_TRUE(manager_->SendData("c", Bytes(1048576)));  // exactly at the mark: no pause
  ExpectNoFrame();
  ASSERT_TRUE(manager_->SendData("c", Bytes(1)));
  auto flow = NextFlow();
  EXPECT_EQ(flow.connection_id, "c");
  EXPECT_TRUE(flow.paused);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(manager_->SendData("c", Bytes(1000)));
  ExpectNoFrame();
  peer->channel->handlers().on_buffered_amount_low();
  EXPECT_FALSE(NextFlow().paused);
  peer->channel->handlers().on_buffered_amount_low();  // not paused: nothing
  ExpectNoFrame();

  // A send error leaves the flow state alone; after Close no FLOW is sent.
  ASSERT_TRUE(manager_->SendData("c", Bytes(1)));
  EXPECT_TRUE(NextFlow().paused);
  auto handlers = peer->channel->handlers();
  manager_->RemoveConnection("c");
  EXPECT_EQ(NextStatus().status, "closed");
  handlers.on_buffered_amount_low();
  ExpectNoFrame();
}

TEST_F(ConnectionTest, MessagesReachTheHostAsData) {
  auto peer = OpenConnection("c");
  const std::uint8_t msg[] = {1, 2, 3};
  peer->channel->handlers().on_message(msg, false);
  auto f = Next();
  ASSERT_TRUE(f);
  auto d = ParseDataFrame(f->payload);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->connection_id, "c");
  EXPECT_EQ(std::vector<std::uint8_t>(d->data.span().begin(), d->data.span().end()),
            std::vector<std::uint8_t>(std::begin(msg), std::end(msg)));
}

TEST_F(ConnectionTest, DisconnectedEscalatesAfterTheTimeout) {
  MakeManager(200ms);
  auto peer = OpenConnection("c");
  peer->State(RtcPeerState::kDisconnected);
  EXPECT_EQ(NextStatus().status, "disconnected");
  auto failed = NextStatus();
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.error, "disconnect timeout");
  EXPECT_EQ(NextStatus().status, "closed");
  EXPECT_EQ(manager_->SizeForTest(), 0u);
  EXPECT_TRUE(Logged("Disconnect timeout, escalating to failed"));
}

// A connected connection whose channel holds host messages that go nowhere
// (a path that lets ICE's checks through but drops the stack's full-size
// packets) fails; one whose messages move, one whose channel empties and
// one that is disconnected (left to the disconnect timer) do not.
TEST_F(ConnectionTest, ChannelWithoutProgressFailsTheConnection) {
  ConnectionOptions options;
  options.stall_timeout = 300ms;
  MakeManager(options);
  enum class Way { kStuck, kMoving, kEmptied, kDisconnected };
  struct Case {
    std::string id;
    Way way;
    bool fails;
  };
  const Case cases[] = {{"stuck", Way::kStuck, true},
                        {"moving", Way::kMoving, false},
                        {"emptied", Way::kEmptied, false},
                        {"disconnected", Way::kDisconnected, false}};
  for (const Case& c : cases) {
    auto peer = OpenConnection(c.id);
    peer->State(RtcPeerState::kConnected);
    if (c.way == Way::kDisconnected) {
      peer->State(RtcPeerState::kDisconnected);
      EXPECT_EQ(NextStatus().status, "disconnected");
    }
    FakeChannel& channel = *peer->channel;
    channel.SetProgress(65536, std::chrono::steady_clock::now());
    const std::vector<std::uint8_t> msg(65536, 1);
    ASSERT_TRUE(manager_->SendData(c.id, msg));
    auto conn = manager_->Find(c.id);
    EXPECT_TRUE(conn->StallTimerPendingForTest()) << c.id;
    std::atomic<bool> watching{true};
    std::thread transport([&] {
      while (watching) {
        if (c.way == Way::kMoving) channel.SetProgress(65536, std::chrono::steady_clock::now());
        if (c.way == Way::kEmptied) channel.SetProgress(0, std::chrono::steady_clock::now());
        std::this_thread::sleep_for(20ms);
      }
    });
    // Four timeouts of watching.
    const auto statuses = Statuses(1200ms, "closed");
    watching = false;
    transport.join();
    if (c.fails) {
      EXPECT_EQ(statuses, (std::vector<std::string>{"failed: no progress", "closed"})) << c.id;
      EXPECT_EQ(manager_->Find(c.id), nullptr);
    } else {
      EXPECT_TRUE(statuses.empty()) << c.id;
      if (c.way == Way::kEmptied) {
        EXPECT_FALSE(conn->StallTimerPendingForTest());
      }
      // Out of the way of the next case.
      manager_->RemoveConnection(c.id);
      EXPECT_EQ(Statuses(2000ms, "closed"), std::vector<std::string>{"closed"});
    }
  }
  EXPECT_EQ(LogCount("No progress, escalating to failed"), 1);
}

// The stack never fails a connection that never got through: the connect
// deadline does, like a lasting disconnection. It runs from the end of the
// offer/answer exchange, so a connection still waiting for its answer (the
// remote party takes its time) is left alone, as is one whose channel
// opened in time, or that the host closed.
TEST_F(ConnectionTest, ConnectionThatNeverOpensFailsAtTheConnectDeadline) {
  ConnectionOptions options;
  options.connect_timeout = 200ms;
  MakeManager(options);
  ASSERT_TRUE(manager_->CreateConnection("offerer", true, {}));
  ASSERT_TRUE(manager_->CreateConnection("answerer", false, {}));
  EXPECT_TRUE(Statuses(600ms).empty()) << "no deadline before the exchange";
  for (const bool initiator : {true, false}) {
    const std::string id = initiator ? "offerer" : "answerer";
    const std::string type = initiator ? "answer" : "offer";
    ASSERT_TRUE(manager_->HandleSignal(id, type, MsgMap{{"type", type}, {"sdp", "v=0"}}));
    EXPECT_EQ(Statuses(3s, "closed"),
              (std::vector<std::string>{"failed: connect timeout", "closed"}))
        << id;
    EXPECT_EQ(manager_->Find(id), nullptr) << id;
  }
  EXPECT_EQ(LogCount("\"level\":\"WARN\",\"msg\":\"Connect timeout, escalating to failed\","
                     "\"connectionId\":\"offerer\",\"timeout\":200000000"),
            1);

  OpenConnection("open");
  ASSERT_TRUE(manager_->CreateConnection("closed", false, {}));
  ASSERT_TRUE(manager_->HandleSignal("closed", "offer", MsgMap{{"type", "offer"}, {"sdp", "v=0"}}));
  manager_->RemoveConnection("closed");
  EXPECT_EQ(Statuses(600ms), (std::vector<std::string>{"closed"}));
  ASSERT_NE(manager_->Find("open"), nullptr);
  EXPECT_FALSE(manager_->Find("open")->ConnectTimerPendingForTest());
  EXPECT_EQ(LogCount("Connect timeout"), 2);
}

// The deadline expires and, before its escalation runs, the channel
// reports open: the connection is kept and the host hears "connected".
TEST_F(ConnectionTest, ChannelOpenReportedBeforeTheEscalationRunsWins) {
  ConnectionOptions options;
  options.connect_timeout = 100ms;
  MakeManager(options);
  ASSERT_TRUE(manager_->CreateConnection("c", false, {}));
  ASSERT_TRUE(manager_->HandleSignal("c", "offer", MsgMap{{"type", "offer"}, {"sdp", "v=0"}}));
  auto peer = engine_.Peer(0);
  auto conn = manager_->Find("c");
  peer->h.on_data_channel(peer->channel);
  WaitFor([&] { return peer->channel->handlers().on_open != nullptr; });
  {
    auto gate = conn->HoldQueueForTest();
    WaitFor([&] { return conn->QueuedTasksForTest() == 1; });  // the expiry's escalation
    peer->channel->handlers().on_open();
  }
  EXPECT_EQ(Statuses(600ms), (std::vector<std::string>{"connected"}));
  EXPECT_EQ(manager_->Find("c"), conn);
  EXPECT_FALSE(Logged("Connect timeout"));
}

// A gathering that ends without a single local candidate (loopback only)
// is worth one warning; one that found something is not.
TEST_F(ConnectionTest, GatheringWithoutCandidatesIsLoggedOnce) {
  ASSERT_TRUE(manager_->CreateConnection("none", false, {}));
  ASSERT_TRUE(manager_->CreateConnection("some", false, {}));
  auto none = engine_.Peer(0);
  auto some = engine_.Peer(1);
  some->h.on_candidate(RtcCandidate{"candidate:1 1 udp 1 192.168.1.2 5000 typ host", "0", 0});
  for (int i = 0; i < 2; ++i) {
    none->h.on_candidate(std::nullopt);
    some->h.on_candidate(std::nullopt);
  }
  manager_->WaitIdleForTest();
  EXPECT_EQ(LogCount("\"level\":\"WARN\",\"msg\":\"ICE gathering found no candidates\","
                     "\"connectionId\":\"none\"}"),
            1);
  EXPECT_EQ(LogCount("ICE gathering found no candidates"), 1);
}

TEST_F(ConnectionTest, WhatStopsTheDisconnectTimer) {
  MakeManager(300ms);
  struct Case {
    std::string id;
    std::function<void(FakePeer&)> after_disconnect;
    bool escalates;
  } cases[] = {
      {"reconnect", [](FakePeer& p) { p.State(RtcPeerState::kConnected); }, false},
      {"message",
       [](FakePeer& p) {
         const std::uint8_t m[] = {1};
         p.channel->handlers().on_message(m, true);
       },
       false},
      {"pairing:x",
       [](FakePeer& p) {
         const std::uint8_t m[] = {1};
         p.channel->handlers().on_message(m, true);
       },
       true},
  };
  for (auto& c : cases) {
    auto peer = OpenConnection(c.id);
    peer->State(RtcPeerState::kDisconnected);
    EXPECT_EQ(NextStatus().status, "disconnected");
    auto conn = manager_->Find(c.id);
    WaitFor([&] { return conn->TimerPendingForTest(); });
    c.after_disconnect(*peer);
    std::vector<std::string> statuses;
    while (auto f = Next(600ms)) {
      if (f->type == static_cast<std::uint8_t>(FrameType::kStatus)) {
        statuses.push_back(DecodeRecord<StatusPayload>(f->payload.span())->status);
      }
    }
    if (c.escalates) {
      EXPECT_EQ(statuses, (std::vector<std::string>{"failed", "closed"})) << c.id;
    } else {
      EXPECT_TRUE(statuses.empty()) << c.id;
      EXPECT_FALSE(conn->TimerPendingForTest()) << c.id;
    }
  }
}

TEST_F(ConnectionTest, DisconnectedAfterCloseStartsNoTimer) {
  MakeManager(100ms);
  auto peer = OpenConnection("c");
  auto conn = manager_->Find("c");
  auto handlers = peer->h;
  manager_->RemoveConnection("c");
  EXPECT_EQ(NextStatus().status, "closed");
  handlers.on_state(RtcPeerState::kDisconnected);  // a late event
  EXPECT_EQ(NextStatus().status, "disconnected");
  ExpectNoFrame(400ms);
  EXPECT_FALSE(conn->TimerPendingForTest());
}

TEST_F(ConnectionTest, LateEventOfAReplacedConnectionKeepsTheNewOne) {
  auto old_peer = OpenConnection("c");
  auto old_handlers = old_peer->h;
  auto old_conn = manager_->Find("c");  // as a pending callback would hold it
  ASSERT_TRUE(manager_->CreateConnection("c", false, {}));
  EXPECT_EQ(NextStatus().status, "closed");  // the old connection's close
  old_handlers.on_state(RtcPeerState::kFailed);
  auto failed = NextStatus();
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.connection_id, "c");
  ExpectNoFrame();
  ASSERT_EQ(manager_->SizeForTest(), 1u);
  EXPECT_EQ(engine_.Peer(1)->closes, 0);
}

// The channel's end as the adapter reports it (a remote hang-up is a close
// alone; a failure is its error, then the close) reaches the host as the
// connection's status, logged at WARN or ERROR; the connection goes.
TEST_F(ConnectionTest, RemoteChannelEndEndsTheConnection) {
  struct Case {
    std::optional<std::string> error;
    StatusPayload status;
    std::string log;
  };
  const Case cases[] = {
      {std::nullopt, {"c", "closed", "data channel closed"},
       R"("level":"WARN","msg":"Data channel closed","connectionId":"c"})"},
      {"Transport channel closed",
       {"c", "failed", "data channel error: Transport channel closed"},
       R"("level":"ERROR","msg":"Data channel error","connectionId":"c",)"
       R"("error":"Transport channel closed"})"},
  };
  for (const Case& c : cases) {
    auto peer = OpenConnection("c");
    auto handlers = peer->channel->handlers();
    if (c.error) handlers.on_error(Error(*c.error));
    handlers.on_close();
    EXPECT_EQ(NextStatus(), c.status);
    EXPECT_EQ(NextStatus(), (StatusPayload{"c", "closed", ""}));
    ExpectNoFrame(50ms);
    EXPECT_EQ(manager_->SizeForTest(), 0u);
    EXPECT_TRUE(Logged(c.log)) << c.log;
  }
}

TEST_F(ConnectionTest, OwnCloseKeepsChannelHandlersSilent) {
  auto peer = OpenConnection("c");
  auto handlers = peer->channel->handlers();
  manager_->RemoveConnection("c");
  EXPECT_EQ(NextStatus(), (StatusPayload{"c", "closed", ""}));
  handlers.on_error(Error("abort"));
  handlers.on_close();
  ExpectNoFrame();
  EXPECT_TRUE(peer->channel->closed);
}

TEST_F(ConnectionTest, CloseAllClosesEverythingOnce) {
  OpenConnection("a");
  OpenConnection("b");
  CloseAll();
  EXPECT_EQ(manager_->SizeForTest(), 0u);
  // Every close is reported before CloseAll returns.
  EXPECT_EQ(NextStatus().status, "closed");
  EXPECT_EQ(NextStatus().status, "closed");
  for (auto& p : engine_.peers) EXPECT_EQ(p->closes, 1);
  manager_->RemoveConnection("a");  // unknown now: nothing
  ExpectNoFrame();
}

TEST_F(ConnectionTest, RouteChangesAreLoggedFiveTimesOnceConnected) {
  auto peer = OpenConnection("c");
  peer->h.on_selected_pair_changed();  // never connected yet: not counted
  manager_->WaitIdleForTest();
  peer->State(RtcPeerState::kConnected);
  WaitFor([&] { return Logged("\"msg\":\"Route at connect\""); });
  EXPECT_EQ(LogCount("Route after the route changed"), 0);
  for (int i = 0; i < 7; ++i) peer->h.on_selected_pair_changed();
  WaitFor([&] { return LogCount("Route after the route changed") >= 5; });
  CloseAll();  // waits for every logging task
  EXPECT_EQ(LogCount("Route after the route changed"), 5);
  EXPECT_TRUE(Logged("\"route\":\"no candidate pairs yet; remote signaled none\""));
}

// ------------------------------------------- disconnect timer races, staged

// disconnected (timer 1), then connected and disconnected (timer 2) wait
// behind a held queue while timer 1 expires: that late expiry neither
// escalates nor forgets timer 2, which then runs its course; once the
// session's connections are closed no timer is left.
TEST_F(ConnectionTest, LateExpiryOfAReplacedTimerLeavesTheNewOneInCharge) {
  MakeManager(100ms);
  auto peer = OpenConnection("c");
  auto conn = manager_->Find("c");
  peer->State(RtcPeerState::kDisconnected);
  EXPECT_EQ(NextStatus().status, "disconnected");
  {
    auto gate = conn->HoldQueueForTest();
    peer->State(RtcPeerState::kConnected);
    peer->State(RtcPeerState::kDisconnected);
    // Timer 1's escalation is queued behind the two changes.
    WaitFor([&] { return conn->QueuedTasksForTest() == 3; });
  }
  EXPECT_EQ(Statuses(3s, "closed"),
            (std::vector<std::string>{"disconnected", "failed: disconnect timeout", "closed"}));
  CloseAll();
  EXPECT_EQ(TimerService::Shared().PendingForTest(), 0u);
  EXPECT_TRUE(Statuses(400ms).empty());
}

// The timer expires, and before its escalation runs the connection
// recovers: a message arrives, or the stack reports connected again.
TEST_F(ConnectionTest, EscalationQueuedBeforeARecoveryDoesNothing) {
  MakeManager(100ms);
  struct Case {
    std::string id;
    std::function<void(FakePeer&)> recover;
  } cases[] = {
      {"message",
       [](FakePeer& p) {
         const std::uint8_t m[] = {1};
         p.channel->handlers().on_message(m, true);
       }},
      {"reconnect", [](FakePeer& p) { p.State(RtcPeerState::kConnected); }},
  };
  for (auto& c : cases) {
    auto peer = OpenConnection(c.id);
    auto conn = manager_->Find(c.id);
    peer->State(RtcPeerState::kDisconnected);
    EXPECT_EQ(NextStatus().status, "disconnected");
    {
      auto gate = conn->HoldQueueForTest();
      WaitFor([&] { return conn->QueuedTasksForTest() == 1; });  // the expiry's escalation
      c.recover(*peer);
    }
    EXPECT_TRUE(Statuses(400ms).empty()) << c.id;
    EXPECT_EQ(manager_->Find(c.id), conn) << c.id;
  }
}

// Close and a disconnected state handled at the same moment: whichever wins,
// no timer is left armed on the closed connection.
TEST_F(ConnectionTest, CloseRacingADisconnectLeavesNoTimer) {
  MakeManager(50ms);
  for (int i = 0; i < 200; ++i) {
    std::string id = "c";
    id += std::to_string(i);
    ASSERT_TRUE(manager_->CreateConnection(id, false, {}));
    auto peer = engine_.Peer(i);
    auto conn = manager_->Find(id);
    std::thread state([&] { peer->State(RtcPeerState::kDisconnected); });
    manager_->RemoveConnection(id);
    state.join();
    manager_->WaitIdleForTest();
    ASSERT_FALSE(conn->TimerPendingForTest()) << id;
  }
  Statuses(200ms);  // past every timeout
  EXPECT_FALSE(Logged("Disconnect timeout, escalating to failed"));
}

// ------------------------------------------------------ remote channels

TEST_F(ConnectionTest, InitiatorIgnoresChannelsTheRemoteOpens) {
  ASSERT_TRUE(manager_->CreateConnection("i", true, {}));
  ASSERT_TRUE(Next());  // the offer
  auto peer = engine_.Peer(0);
  auto own = peer->channel;
  auto theirs = std::make_shared<FakeChannel>();
  theirs->name = "sideways";
  peer->h.on_data_channel(theirs);
  WaitFor([&] { return theirs->IsClosed(); });
  EXPECT_FALSE(theirs->handlers().on_message);
  own->handlers().on_open();
  EXPECT_EQ(NextStatus().status, "connected");
  ASSERT_TRUE(manager_->SendData("i", Bytes(3)));
  EXPECT_EQ(own->sent.size(), 1u);
  EXPECT_TRUE(theirs->sent.empty());
  auto records = logs_.Records();
  auto warn = std::find_if(records.begin(), records.end(), [](const auto& r) {
    return r["msg"] == "Ignoring data channel opened by the remote end";
  });
  ASSERT_NE(warn, records.end());
  EXPECT_EQ((*warn)["level"], "WARN");
  EXPECT_EQ((*warn)["connectionId"], "i");
  EXPECT_EQ((*warn)["label"], "sideways");
}

// Binding a channel delivers the messages that arrived before it, and only
// then does the channel report open: the host still hears "connected" first.
TEST_F(ConnectionTest, ConnectedReachesTheHostBeforeMessagesThatCameWithTheChannel) {
  ASSERT_TRUE(manager_->CreateConnection("n", false, {}));
  auto peer = engine_.Peer(0);
  peer->h.on_data_channel(peer->channel);
  WaitFor([&] { return peer->channel->handlers().on_message != nullptr; });
  auto h = peer->channel->handlers();
  const std::uint8_t early[] = {9};
  h.on_message(early, true);
  h.on_open();
  const std::uint8_t later[] = {10};
  h.on_message(later, true);
  auto first = Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, static_cast<std::uint8_t>(FrameType::kStatus));
  for (std::uint8_t want : {9, 10}) {
    auto f = Next();
    ASSERT_TRUE(f && f->type == static_cast<std::uint8_t>(FrameType::kData));
    EXPECT_EQ(ParseDataFrame(f->payload)->data.span()[0], want);
  }
}

// -------------------------------------------------- a host that lags

// The host reads nothing while the remote end floods one connection: the
// stack's thread is never held up, the connection fails once the bytes
// waiting for the host pass the bound, and everything queued before reaches
// the host in order when it reads again; another connection carries on.
TEST_F(ConnectionTest, HostThatStopsReadingFailsTheConnectionNotTheStack) {
  ConnectionOptions options;
  options.max_pending_to_host = 1 << 20;
  MakeManager(options);
  auto peer = OpenConnection("c");
  auto other = OpenConnection("d");
  auto on_message = peer->channel->handlers().on_message;
  const std::vector<std::uint8_t> msg(64 * 1024, 1);
  auto flood = std::async(std::launch::async, [&] {
    for (int i = 0; i < 64; ++i) on_message(msg, true);  // 4 MiB
  });
  if (flood.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the stack's thread waits for the host";
    while (flood.wait_for(0s) != std::future_status::ready) Next(10ms);
  }
  WaitFor([&] { return manager_->Find("c") == nullptr; });
  EXPECT_TRUE(Logged("the host is not reading: "));

  std::size_t data_bytes = 0;
  std::vector<std::string> statuses;
  while (statuses.size() < 2) {
    auto f = Next();
    ASSERT_TRUE(f);
    if (f->type == static_cast<std::uint8_t>(FrameType::kData)) {
      ASSERT_TRUE(statuses.empty()) << "DATA after the connection failed";
      data_bytes += ParseDataFrame(f->payload)->data.size();
    } else if (f->type == static_cast<std::uint8_t>(FrameType::kStatus)) {
      statuses.push_back(DecodeRecord<StatusPayload>(f->payload.span())->status);
    }
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"failed", "closed"}));
  // What the host got: what the socket buffered, and at most the bound more.
  int sndbuf = 0;
  socklen_t len = sizeof sndbuf;
  ASSERT_EQ(::getsockopt(ours_.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, &len), 0);
  EXPECT_GT(data_bytes, 0u);
  EXPECT_LE(data_bytes, options.max_pending_to_host + static_cast<std::size_t>(sndbuf));

  const std::uint8_t hello[] = {'h'};
  other->channel->handlers().on_message(hello, true);
  auto f = Next();
  ASSERT_TRUE(f && f->type == static_cast<std::uint8_t>(FrameType::kData));
  EXPECT_EQ(ParseDataFrame(f->payload)->connection_id, "d");
}

// While the host lags, FLOW advice waits in the queue, not in a thread that
// holds the connection: closing it (from the session thread) goes through,
// and the advice still reaches the host, pause before resume, ahead of the
// messages that were waiting.
TEST_F(ConnectionTest, FlowAdviceNeverHoldsTheConnectionWhileTheHostLags) {
  auto peer = OpenConnection("c");
  auto on_message = peer->channel->handlers().on_message;
  const std::vector<std::uint8_t> msg(64 * 1024, 1);
  auto fill = std::async(std::launch::async, [&] {
    for (int i = 0; i < 32; ++i) on_message(msg, true);  // 2 MiB: more than the socket holds
  });
  if (fill.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the stack's thread waits for the host";
    while (fill.wait_for(0s) != std::future_status::ready) Next(10ms);
  }
  ASSERT_TRUE(manager_->SendData("c", Bytes(1048577)));  // pauses
  peer->channel->handlers().on_buffered_amount_low();     // resumes, on the pool
  manager_->WaitIdleForTest();
  auto removed = std::async(std::launch::async, [&] { manager_->RemoveConnection("c"); });
  if (removed.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "closing waits for the host";
    while (removed.wait_for(0s) != std::future_status::ready) Next(10ms);
  }
  std::vector<std::string> seen;
  while (seen.empty() || seen.back() != "STATUS closed") {
    auto f = Next();
    ASSERT_TRUE(f);
    if (f->type == static_cast<std::uint8_t>(FrameType::kData)) {
      if (seen.empty() || seen.back() != "DATA") seen.push_back("DATA");
    } else if (f->type == static_cast<std::uint8_t>(FrameType::kFlow)) {
      seen.push_back(DecodeRecord<FlowPayload>(f->payload.span())->paused ? "pause" : "resume");
    } else if (f->type == static_cast<std::uint8_t>(FrameType::kStatus)) {
      seen.push_back("STATUS " + DecodeRecord<StatusPayload>(f->payload.span())->status);
    }
  }
  // Messages written at once, while the writer was free and the socket had
  // room, come before the advice; whether any were depends on how far the
  // relay's thread had got, so the first "DATA" may be missing.
  if (!seen.empty() && seen.front() == "DATA") seen.erase(seen.begin());
  EXPECT_EQ(seen, (std::vector<std::string>{"pause", "resume", "DATA", "STATUS closed"}));
}

TEST_F(ConnectionTest, ConnectionsBeyondTheBoundAreRefused) {
  ConnectionOptions options;
  options.max_connections = 2;
  MakeManager(options);
  ASSERT_TRUE(manager_->CreateConnection("a", false, {}));
  ASSERT_TRUE(manager_->CreateConnection("b", false, {}));
  EXPECT_EQ(manager_->CreateConnection("c", false, {}).error().text(),
            "too many peer connections (limit 2)");
  EXPECT_TRUE(manager_->CreateConnection("a", false, {}));  // a replacement is no new one
  manager_->RemoveConnection("b");
  EXPECT_TRUE(manager_->CreateConnection("c", false, {}));
  EXPECT_EQ(ConnectionOptions{}.max_connections, 256u);
}

}  // namespace
}  // namespace lunvo
