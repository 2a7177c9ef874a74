// Client sessions as main.cc composes them, driven from the host's end: the
// WebRTC subsystem over the fake stack and the WebTransport one as it is.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "connection_manager.h"
#include "fake_stack.h"
#include "protocol_records.h"
#include "rtc_subsystem.h"
#include "session_fixture.h"
#include "test_support.h"
#include "write_data_frame.h"
#include "wt_subsystem.h"

namespace lunvo {
using namespace lunvo::control;
using namespace lunvo::webrtc;
using namespace lunvo::webtransport;
namespace {

using testing_rtc::FakeEngine;
using testing_support::WriteDataFrame;

class SessionRoutingTest : public testing_support::SessionFixture {
 protected:
  SessionSubsystems Both() {
    return {
        .webrtc = [this](const SessionServices& s) { return MakeWebRtcSubsystem(s, engine_); },
        .webtransport = [](const SessionServices& s) { return MakeWebTransportSubsystem(s); },
    };
  }

  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
};

// The WebRTC frames.
class WebRtcRoutingTest : public SessionRoutingTest {
 protected:
  void StartSession() { SessionFixture::StartSession(Both()); }
};

TEST_F(WebRtcRoutingTest, ReservedPrefixIsRefusedWithStatus) {
  StartSession();
  Send(FrameType::kConnect, ConnectPayload{"wt:x", true, {}});
  Send(FrameType::kConnect, ConnectPayload{"WT:x", false, {}});
  Send(FrameType::kConnect, ConnectPayload{"wt", false, {}});
  auto frames = Sync();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(*DecodeRecord<StatusPayload>(frames[0].payload.span()),
            (StatusPayload{"wt:x", "failed",
                           "connection ids starting \"wt:\" are reserved for WebTransport"}));
  EXPECT_EQ(engine_->peers.size(), 2u);
  EXPECT_TRUE(Logged(R"("msg":"CONNECT","connectionId":"wt:x","initiator":true)"));
  EXPECT_TRUE(Logged(R"("msg":"Error creating connection","connectionId":"wt:x")"));
}

TEST_F(WebRtcRoutingTest, IdentifierTooLongForDataIsRefused) {
  StartSession();
  const std::string longest(65535, 'a');
  const std::string too_long(65536, 'a');
  Send(FrameType::kConnect, ConnectPayload{longest, false, {}});
  Send(FrameType::kConnect, ConnectPayload{too_long, false, {}});
  auto frames = Sync();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(*DecodeRecord<StatusPayload>(frames[0].payload.span()),
            (StatusPayload{too_long, "failed",
                           "connection id of 65536 bytes is longer than 65535 bytes"}));
  EXPECT_EQ(engine_->peers.size(), 1u);
}

TEST_F(WebRtcRoutingTest, FailedCreationIsReportedToTheHost) {
  engine_->create_error = Error("bad url");
  StartSession();
  Send(FrameType::kConnect, ConnectPayload{"c", false, {}});
  auto frames = Sync();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(*DecodeRecord<StatusPayload>(frames[0].payload.span()),
            (StatusPayload{"c", "failed", "creating PeerConnection: bad url"}));
}

TEST_F(WebRtcRoutingTest, ConfigLastsOneSessionOnly) {
  StartSession();
  Send(FrameType::kConfig, ConfigPayload{});
  Send(FrameType::kConnect, ConnectPayload{"a", false, {}});
  Sync();
  EndSession();
  StartSession();
  Send(FrameType::kConnect, ConnectPayload{"b", false, {}});
  Sync();
  ASSERT_EQ(engine_->configs.size(), 2u);
  EXPECT_TRUE(engine_->configs[0].servers.empty());
  EXPECT_EQ(engine_->configs[1], DefaultICEConfig());
  EXPECT_TRUE(Logged(R"("msg":"CONFIG","iceServers":0)"));
}

TEST_F(WebRtcRoutingTest, FrameFailuresAreOnlyLogged) {
  StartSession();
  ASSERT_TRUE(WriteDataFrame(*writer_, "nobody", AsBytes("x")));
  Send(FrameType::kSignalOut, SignalPayload{"nobody", "offer", MsgMap{}});
  ASSERT_TRUE(writer_->WriteFrame(FrameType::kConnect, AsBytes("\xc1")));
  ASSERT_TRUE(writer_->WriteFrame(FrameType::kData, AsBytes("\x00")));
  EXPECT_TRUE(Sync().empty());
  EXPECT_TRUE(Logged(
      R"("msg":"Error sending data","connectionId":"nobody","error":"no connection found for nobody")"));
  EXPECT_TRUE(Logged(R"("msg":"Error handling signal","connectionId":"nobody")"));
  EXPECT_TRUE(Logged(R"("msg":"Error decoding CONNECT")"));
  EXPECT_TRUE(Logged(R"("msg":"Error parsing DATA frame")"));
}

TEST_F(WebRtcRoutingTest, SessionEndClosesEveryConnection) {
  StartSession();
  Send(FrameType::kConnect, ConnectPayload{"a", false, {}});
  Send(FrameType::kConnect, ConnectPayload{"b", false, {}});
  Send(FrameType::kDisconnect, DisconnectPayload{"a"});
  Sync();
  EndSession();
  ASSERT_EQ(engine_->peers.size(), 2u);
  for (auto& p : engine_->peers) EXPECT_EQ(p->closes, 1);
}

// The host ends the session while a peer streams to it and it reads
// nothing: the teardown gives up on the host within seconds instead of
// waiting for it forever, and closes the connection.
TEST_F(WebRtcRoutingTest, TeardownFinishesWhileTheHostReadsNothing) {
  StartSession();
  Send(FrameType::kConnect, ConnectPayload{"c", false, {}});
  Sync();
  auto peer = engine_->Peer(0);
  peer->h.on_data_channel(peer->channel);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!peer->channel->handlers().on_open && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto h = peer->channel->handlers();
  ASSERT_TRUE(h.on_open);
  h.on_open();
  const std::vector<std::uint8_t> msg(64 * 1024, 3);
  auto flood = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100; ++i) h.on_message(msg, true);
  });
  // The host's socket fills up: the writing side now waits for the host.
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int queued = 0;
  while (queued < 128 * 1024 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(::ioctl(host_.get(), FIONREAD, &queued), 0);
  }
  ASSERT_GE(queued, 128 * 1024);
  ::shutdown(host_.get(), SHUT_WR);  // the session ends; the host still reads nothing
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!session_done_ && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(session_done_) << "the teardown waits for the host";
  host_.reset();  // lets a stuck writer fail, so the test can end either way
  server_.join();
  flood.wait();
  EXPECT_EQ(peer->closes, 1);
}

// Both subsystems: the "wt:" identifiers of DISCONNECT and DATA go to the
// WebTransport server, the others to WebRTC.
TEST_F(SessionRoutingTest, WebTransportIdentifiersGoToTheServerOthersToWebRtc) {
  StartSession(Both());
  ASSERT_TRUE(WriteDataFrame(*writer_, "wt:NoSuchSession12345", AsBytes("x")));
  Send(FrameType::kDisconnect, DisconnectPayload{"wt:NoSuchSession12345"});
  ASSERT_TRUE(WriteDataFrame(*writer_, "peer", AsBytes("x")));
  Send(FrameType::kDisconnect, DisconnectPayload{"peer"});
  Send(FrameType::kWtAdmit, WTAdmitPayload{"wt:NoSuchSession12345"});
  ASSERT_TRUE(writer_->WriteFrame(FrameType::kWtStart, AsBytes("\xc1")));
  ASSERT_TRUE(writer_->WriteFrame(FrameType::kWtAdmit, AsBytes("\xc1")));
  EXPECT_TRUE(Sync().empty());
  EXPECT_TRUE(Logged(R"("msg":"Error sending data","connectionId":"wt:NoSuchSession12345",)"
                     R"("error":"no WebTransport session wt:NoSuchSession12345")"));
  EXPECT_TRUE(Logged(R"("msg":"DISCONNECT","connectionId":"wt:NoSuchSession12345")"));
  EXPECT_TRUE(Logged(R"("msg":"Error sending data","connectionId":"peer",)"
                     R"("error":"no connection found for peer")"));
  EXPECT_TRUE(Logged(R"("msg":"DISCONNECT","connectionId":"peer")"));
  EXPECT_TRUE(Logged(R"("msg":"Error decoding WT_START")"));
  EXPECT_TRUE(Logged(R"("msg":"Error decoding WT_ADMIT")"));
  EXPECT_TRUE(engine_->peers.empty());
}

// The WebTransport server's end.
TEST_F(SessionRoutingTest, SessionEndReleasesThePortAndSendsNothing) {
  StartSession(Both());
  Send(FrameType::kWtStart, WTStartPayload{0, "", "127.0.0.1"});
  auto frames = Sync();
  ASSERT_EQ(frames.size(), 1u);
  auto state = DecodeRecord<WTStatePayload>(frames[0].payload.span());
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->listening) << state->error;
  EXPECT_TRUE(Logged(R"("msg":"WT_START","port":0)"));
  EXPECT_TRUE(Logged(R"("msg":"WebTransport listening","port":)" + std::to_string(state->port)));

  EndSession();
  EXPECT_FALSE(reader_->ReadFrame()) << "nothing after the session's end";
  UniqueFd again(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(state->port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(again.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
}

}  // namespace
}  // namespace lunvo
