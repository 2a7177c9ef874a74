// A client session with both subsystems, driven from the host's end: the
// WebTransport rows and the "wt:" diversions in front of the WebRTC ones.
#include "wt_routing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <thread>

#include "fake_stack.h"
#include "protocol_records.h"
#include "rtc_routing.h"
#include "test_support.h"

namespace lunvo {
namespace {

class WtRoutingTest : public testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    host_.reset(fds[0]);
    extensions_ = {[this](SessionContext& s) { InstallWebRtcRouting(s, engine_); },
                   [](SessionContext& s) { InstallWebTransportRouting(s); }};
    session_ = std::thread([this, fd = fds[1]] { handleConnection(UniqueFd(fd), "", extensions_); });
    reader_.emplace(host_.get());
    writer_.emplace(host_.get());
  }
  void TearDown() override { EndSession(); }
  void EndSession() {
    if (!session_.joinable()) return;
    ::shutdown(host_.get(), SHUT_WR);
    session_.join();
  }
  template <typename R>
  void Send(FrameType type, const R& record) {
    ASSERT_TRUE(writer_->WriteFrame(type, EncodeRecord(record)));
  }
  // Every frame up to the PONG of a PING sent now.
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

  testing_support::LogCapture logs_;
  std::shared_ptr<testing_rtc::FakeEngine> engine_ = std::make_shared<testing_rtc::FakeEngine>();
  UniqueFd host_;
  std::vector<SessionExtension> extensions_;
  std::thread session_;
  std::optional<FrameReader> reader_;
  std::optional<FrameWriter> writer_;
};

TEST_F(WtRoutingTest, WebTransportIdentifiersGoToTheServerOthersToWebRtc) {
  ASSERT_TRUE(writer_->WriteDataFrame("wt:NoSuchSession12345", AsBytes("x")));
  Send(FrameType::kDisconnect, DisconnectPayload{"wt:NoSuchSession12345"});
  ASSERT_TRUE(writer_->WriteDataFrame("peer", AsBytes("x")));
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

TEST_F(WtRoutingTest, SessionEndReleasesThePortAndSendsNothing) {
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
