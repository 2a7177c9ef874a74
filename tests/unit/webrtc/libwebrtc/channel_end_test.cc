// How a channel's end reaches the handlers: the stack's channel closes
// with an error of its own making (as dcsctp reports an ABORT from the
// remote end, a path it gave up on, a transport torn down), and the
// adapter tells a close (on_close only) from a failure (on_error, then
// on_close), which the connection reports as "closed" or "failed".
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/make_ref_counted.h"
#include "libwebrtc_data_channel.h"
#include "rtc_base/thread.h"

namespace lunvo::testing_rtc {
using namespace lunvo::webrtc;
using namespace lunvo::webrtc::libwebrtc;
namespace {

// A stack channel that is already closed, with the given error.
class ClosedChannel : public ::webrtc::DataChannelInterface {
 public:
  explicit ClosedChannel(::webrtc::RTCError error) : error_(std::move(error)) {}
  void RegisterObserver(::webrtc::DataChannelObserver*) override {}
  void UnregisterObserver() override {}
  std::string label() const override { return "data"; }
  bool reliable() const override { return true; }
  int id() const override { return 1; }
  DataState state() const override { return kClosed; }
  ::webrtc::RTCError error() const override { return error_; }
  uint32_t messages_sent() const override { return 0; }
  uint64_t bytes_sent() const override { return 0; }
  uint32_t messages_received() const override { return 0; }
  uint64_t bytes_received() const override { return 0; }
  uint64_t buffered_amount() const override { return 0; }
  void Close() override {}
  bool Send(const ::webrtc::DataBuffer&) override { return false; }

 private:
  ::webrtc::RTCError error_;
};

::webrtc::RTCError SctpAbort(std::string message, std::optional<std::uint16_t> cause) {
  ::webrtc::RTCError e(::webrtc::RTCErrorType::OPERATION_ERROR_WITH_DATA, std::move(message));
  e.set_error_detail(::webrtc::RTCErrorDetailType::SCTP_FAILURE);
  if (cause) e.set_sctp_cause_code(*cause);
  return e;
}

struct Case {
  const char* what;
  ::webrtc::RTCError error;
  std::string status;  // "closed", or "failed" with the error's text
};

TEST(ChannelEnd, RemoteHangUpIsACloseAndEverythingElseAFailure) {
  // dcsctp gives every ABORT from the remote end SCTP cause code 12.
  constexpr std::uint16_t kPeerAbort = 12;
  const std::vector<Case> cases = {
      {"closed without an error", ::webrtc::RTCError::OK(), "closed"},
      {"the remote page or program closed its connection",
       SctpAbort("User-Initiated Abort, reason=Close called", kPeerAbort), "closed"},
      {"a remote user abort with no reason",
       SctpAbort("User-Initiated Abort, reason=", kPeerAbort), "closed"},
      {"the remote end gave up on the path",
       SctpAbort("User-Initiated Abort, reason=Too many retransmissions", kPeerAbort),
       "failed: User-Initiated Abort, reason=Too many retransmissions"},
      {"the remote end aborted over a protocol violation",
       SctpAbort("Protocol Violation, additional_information=bad chunk", kPeerAbort),
       "failed: Protocol Violation, additional_information=bad chunk"},
      {"a user abort beside another cause",
       SctpAbort("User-Initiated Abort, reason=Close called\nOut Of Resource", kPeerAbort),
       "failed: User-Initiated Abort, reason=Close called\nOut Of Resource"},
      {"this end gave up on the path", SctpAbort("Too many retransmissions", std::nullopt),
       "failed: Too many retransmissions"},
      {"the words of a user abort from elsewhere than SCTP",
       ::webrtc::RTCError(::webrtc::RTCErrorType::OPERATION_ERROR_WITH_DATA,
                          "User-Initiated Abort, reason=Close called"),
       "failed: User-Initiated Abort, reason=Close called"},
      {"the transport closed under the channel",
       ::webrtc::RTCError(::webrtc::RTCErrorType::OPERATION_ERROR_WITH_DATA,
                          "Transport channel closed"),
       "failed: Transport channel closed"},
  };
  auto signaling = rtc::Thread::Create();
  signaling->Start();
  for (const Case& c : cases) {
    auto channel = std::make_shared<DataChannel>(
        rtc::make_ref_counted<ClosedChannel>(c.error), signaling.get(),
        [] { return std::optional<MessageSizeLimit>(); });
    std::vector<std::string> seen;
    RtcDataChannelHandlers h;
    h.on_error = [&](const Error& e) { seen.push_back("error: " + e.text()); };
    h.on_close = [&] { seen.push_back("close"); };
    // A channel that closed before it was bound reports its end on binding.
    channel->Bind(std::move(h), 0);
    std::string status = "nothing";
    if (seen == std::vector<std::string>{"close"}) {
      status = "closed";
    } else if (seen.size() == 2 && seen[1] == "close" && seen[0].starts_with("error: ")) {
      status = "failed: " + seen[0].substr(7);
    }
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(IsRemoteHangUp(c.error), c.status == "closed" && !c.error.ok()) << c.what;
    channel->Detach();
  }
}

}  // namespace
}  // namespace lunvo::testing_rtc
