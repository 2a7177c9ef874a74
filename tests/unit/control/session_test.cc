#include "session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "main_loop.h"
#include "protocol_records.h"
#include "test_support.h"

namespace lunvo {
namespace {

using testing_support::LogCapture;

// A session served on one end of a socket pair, driven from the other end.
class SessionFixture : public testing::Test {
 protected:
  void Start(const std::string& token, std::vector<SessionExtension> extensions = {}) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    host_.reset(fds[0]);
    extensions_ = std::move(extensions);
    server_ = std::thread(
        [this, fd = fds[1], token] { handleConnection(UniqueFd(fd), token, extensions_); });
    reader_.emplace(host_.get());
    writer_.emplace(host_.get());
  }
  void TearDown() override {
    host_.reset();
    if (server_.joinable()) server_.join();
  }
  void Finish() {
    ::shutdown(host_.get(), SHUT_WR);
    server_.join();
  }

  LogCapture logs_;
  UniqueFd host_;
  std::vector<SessionExtension> extensions_;
  std::thread server_;
  std::optional<FrameReader> reader_;
  std::optional<FrameWriter> writer_;
};

TEST_F(SessionFixture, ExtensionsHandleTheirFramesAndTearDownInReverse) {
  std::vector<std::string> order;
  auto ext = [&order](std::string name) {
    return [&order, name](SessionContext& s) {
      FrameWriter& w = s.writer();
      s.AtTeardown([&order, &w, name] {
        order.push_back(name);
        // The writer still works during teardown.
        (void)w.WriteFrame(FrameType::kStatus, AsBytes(name));
      });
      s.Handle(FrameType::kConnect, [&w, name](const Frame& f) {
        (void)w.WriteFrame(FrameType::kSignalIn,
                           AsBytes(name + ":" + std::string(f.payload.str())));
      });
    };
  };
  Start("", {ext("webrtc"), ext("webtransport")});
  ASSERT_TRUE(writer_->WriteFrame(FrameType::kConnect, AsBytes("x")).has_value());
  auto reply = reader_->ReadFrame();
  ASSERT_TRUE(reply.has_value());
  // The later extension's row replaced the earlier one.
  EXPECT_EQ(reply->payload.str(), "webtransport:x");
  Finish();
  EXPECT_EQ(order, (std::vector<std::string>{"webtransport", "webrtc"}));
  EXPECT_EQ(reader_->ReadFrame()->payload.str(), "webtransport");
  EXPECT_EQ(reader_->ReadFrame()->payload.str(), "webrtc");
  EXPECT_TRUE(reader_->ReadFrame().error().Is(ErrorCode::kEof));  // connection closed last
}

TEST_F(SessionFixture, FailedAuthMakesNothingAndCloses) {
  bool made = false;
  Start("tok", {[&made](SessionContext&) { made = true; }});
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
  Start("");
  ASSERT_TRUE(writer_->WriteFrame(12, AsBytes("zz")).has_value());
  ASSERT_TRUE(writer_->WriteFrame(FrameType::kPing, AsBytes("payload")).has_value());
  auto pong = reader_->ReadFrame();
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->type, 8);
  EXPECT_TRUE(pong->payload.empty());
  Finish();
  const auto lines = logs_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"msg\":\"Unknown message type\",\"type\":\"0x0c\""), std::string::npos);
  EXPECT_NE(
      lines[1].find("\"msg\":\"Error reading frame\",\"error\":\"reading frame length: EOF\""),
      std::string::npos);
}

TEST(TokensEqual, ComparesLengthAndEveryByte) {
  EXPECT_TRUE(TokensEqual("", ""));
  EXPECT_TRUE(TokensEqual("secret", "secret"));
  EXPECT_FALSE(TokensEqual("secret", "secreT"));
  EXPECT_FALSE(TokensEqual("secret", "Secret"));
  EXPECT_FALSE(TokensEqual("secret", "secret!"));
  EXPECT_FALSE(TokensEqual("secret", ""));
  EXPECT_FALSE(TokensEqual(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

TEST(TakeAuthToken, RemovesTheVariableWhetherSetOrNot) {
  ::setenv("LUNVO_SIDECAR_AUTH_TOKEN", "abc", 1);
  EXPECT_EQ(TakeAuthToken(), "abc");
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

// An AUTH payload past its limit is refused before it is stored or
// decoded, even when it starts with the right token.
TEST_F(SessionFixture, OversizedAuthIsAnInvalidPayload) {
  Start("tok");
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
