// A client session served on one end of a socket pair, with the subsystems
// a test gives it, and driven from the other end, as the host drives it.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "protocol.h"
#include "protocol_records.h"
#include "session.h"
#include "test_support.h"
#include "unique_fd.h"

namespace lunvo::testing_support {
using namespace lunvo::control;

// Subsystems that take every frame and do nothing with it.
class InertWebRtc : public WebRtcSubsystem {
 public:
  Status Connect(const ConnectPayload&) override { return {}; }
  void Disconnect(const std::string&) override {}
  Status Signal(const SignalPayload&) override { return {}; }
  Status SendData(const std::string&, std::span<const std::uint8_t>) override { return {}; }
  void Configure(const std::vector<ICEServerConfig>&) override {}
};

class InertWebTransport : public WebTransportSubsystem {
 public:
  void Start(const WTStartPayload&) override {}
  void Admit(std::string_view) override {}
  void Disconnect(std::string_view) override {}
  Status SendData(std::string_view, SharedBytes) override { return {}; }
};

inline SessionSubsystems InertSubsystems() {
  return {
      .webrtc = [](const SessionServices&) { return std::make_unique<InertWebRtc>(); },
      .webtransport = [](const SessionServices&) { return std::make_unique<InertWebTransport>(); },
  };
}

class SessionFixture : public testing::Test {
 protected:
  void TearDown() override { EndSession(); }

  // Serves a new session (once an earlier one has ended); an empty token
  // disables authentication. A gate, when given, must outlive the session.
  void StartSession(SessionSubsystems subsystems = InertSubsystems(), std::string token = {},
                    AuthGate* gate = nullptr) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    host_.reset(fds[0]);
    subsystems_ = std::move(subsystems);
    session_done_ = false;
    authenticated_ = false;
    server_ = std::thread([this, fd = fds[1], secret = std::move(token), gate]() mutable {
      const AuthToken token = AuthToken::FromSecret(secret);
      authenticated_ = handleConnection(UniqueFd(fd), token, subsystems_, gate);
      session_done_ = true;
    });
    reader_.emplace(host_.get());
    writer_.emplace(host_.get());
  }
  // The host stops sending; returns once the session is torn down.
  void EndSession() {
    if (!server_.joinable()) return;
    ::shutdown(host_.get(), SHUT_WR);
    server_.join();
  }
  template <typename R>
  void Send(FrameType type, const R& record) {
    ASSERT_TRUE(writer_->WriteFrame(type, EncodeRecord(record)));
  }
  // Sends PING and reads up to the PONG: every earlier frame has been
  // handled. Returns the frames before the PONG.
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

  LogCapture logs_;
  UniqueFd host_;
  SessionSubsystems subsystems_;
  std::atomic<bool> session_done_{false};
  std::atomic<bool> authenticated_{false};
  std::thread server_;
  std::optional<FrameReader> reader_;
  std::optional<FrameWriter> writer_;
};

}  // namespace lunvo::testing_support
