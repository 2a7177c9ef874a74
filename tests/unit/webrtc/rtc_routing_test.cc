#include "rtc_routing.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "connection_manager.h"
#include "fake_stack.h"
#include "log.h"
#include "protocol_records.h"
#include "test_support.h"
#include "unique_fd.h"

namespace lunvo {
namespace {

using testing_rtc::FakeEngine;

// Sessions with the WebRTC routing over a fake stack, driven from the host's
// end of a socket pair.
class RoutingTest : public testing::Test {
 protected:
  void TearDown() override { EndSession(); }
  void StartSession() {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    host_.reset(fds[0]);
    extensions_ = {[this](SessionContext& s) { InstallWebRtcRouting(s, engine_); }};
    session_done_ = false;
    server_ = std::thread([this, fd = fds[1]] {
      handleConnection(UniqueFd(fd), "", extensions_);
      session_done_ = true;
    });
    reader_.emplace(host_.get());
    writer_.emplace(host_.get());
  }
  void EndSession() {
    if (!server_.joinable()) return;
    ::shutdown(host_.get(), SHUT_WR);
    server_.join();
  }
  template <typename R>
  void Send(FrameType type, const R& record) {
    ASSERT_TRUE(writer_->WriteFrame(type, EncodeRecord(record)));
  }
  // Sends PING and reads up to the PONG: every earlier frame has been handled.
  std::vector<Frame> Sync() {
    EXPECT_TRUE(writer_->WriteFrame(FrameType::kPing, {}));
    std::vector<Frame> frames;
    for (;;) {
      auto f = reader_->ReadFrame();
      if (!f || f->type == static_cast<std::uint8_t>(FrameType::kPong)) return frames;
      frames.push_back(*f);
    }
  }
  bool Logged(std::string_view needle) {
    for (const auto& l : logs_.Lines()) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  std::atomic<bool> session_done_{false};
  UniqueFd host_;
  std::vector<SessionExtension> extensions_;
  std::thread server_;
  std::optional<FrameReader> reader_;
  std::optional<FrameWriter> writer_;
  testing_support::LogCapture logs_;
};

TEST_F(RoutingTest, ReservedPrefixIsRefusedWithStatus) {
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

TEST_F(RoutingTest, IdentifierTooLongForDataIsRefused) {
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

TEST_F(RoutingTest, FailedCreationIsReportedToTheHost) {
  engine_->create_error = Error("bad url");
  StartSession();
  Send(FrameType::kConnect, ConnectPayload{"c", false, {}});
  auto frames = Sync();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(*DecodeRecord<StatusPayload>(frames[0].payload.span()),
            (StatusPayload{"c", "failed", "creating PeerConnection: bad url"}));
}

TEST_F(RoutingTest, ConfigLastsOneSessionOnly) {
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

TEST_F(RoutingTest, FrameFailuresAreOnlyLogged) {
  StartSession();
  ASSERT_TRUE(writer_->WriteDataFrame("nobody", AsBytes("x")));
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

TEST_F(RoutingTest, SessionEndClosesEveryConnection) {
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
TEST_F(RoutingTest, TeardownFinishesWhileTheHostReadsNothing) {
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

}  // namespace
}  // namespace lunvo
