// One libwebrtc data channel behind RtcDataChannel.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/data_channel_interface.h"
#include "api/rtc_error.h"
#include "api/scoped_refptr.h"
#include "protocol.h"
#include "rtc_base/copy_on_write_buffer.h"
#include "rtc_base/thread.h"
#include "rtc_stack.h"
#include "watermark.h"

namespace lunvo::webrtc::libwebrtc {

// Whether the error a channel closed with is the remote end hanging up:
// its user closed the connection (or left the page), and its SCTP stack
// ended the association with an ABORT that says so. A close, not a
// failure: the channel reports it as a close and not as an error.
bool IsRemoteHangUp(const ::webrtc::RTCError& error);

// Send does not wait: the message is posted to the signaling thread, which
// hands it to the stack (itself a blocking hop to the network thread), so
// the caller reads its next frame meanwhile. What was posted and not yet
// handed over counts with the stack's buffered amount, so the amount Send
// returns, the queue limit and the low-threshold event stay exact. A
// posted message counts as MessageCharge of its bytes, so that tiny
// messages cannot pile up in numbers below the queue limit.
// The largest message a channel may send: the smaller of what the remote
// description announces (RFC 8841 a=max-message-size; 65536 when it says
// nothing) and this build's own cap, its SCTP send buffer (256 KiB),
// whatever a peer announces.
struct MessageSizeLimit {
  std::size_t limit = 0;                 // what the stack enforces; 0: no limit known
  std::optional<std::size_t> announced;  // the remote description's own figure
};
inline constexpr std::size_t kBuildMaxMessageSize = 256 * 1024;

// "message of N bytes exceeds the connection's maximum message size of L
// bytes (the smaller of the peer's A and this build's 262144)".
Error MessageTooLarge(std::size_t size, const MessageSizeLimit& limit);

// Refuses a message the stack would answer by closing the channel: larger
// than `max` (when known), or taking the `queued` bytes past the stack's
// send queue limit when it adds `counted` to them.
Status CheckSendable(std::size_t size, std::uint64_t counted, std::uint64_t queued,
                     const std::optional<MessageSizeLimit>& max);

class DataChannel : public RtcDataChannel,
                    public std::enable_shared_from_this<DataChannel>,
                    private ::webrtc::DataChannelObserver {
 public:
  // `max_message_size` asks the peer connection for the negotiated
  // maximum message size; it is called on the signaling thread.
  DataChannel(rtc::scoped_refptr<::webrtc::DataChannelInterface> dc, rtc::Thread* signaling,
              std::function<std::optional<MessageSizeLimit>()> max_message_size);
  ~DataChannel() override;

  std::string label() const override { return label_; }
  void Bind(RtcDataChannelHandlers handlers, std::uint64_t low_threshold) override;
  Result<std::uint64_t> Send(std::span<const std::uint8_t> data) override;
  void Close() override;
  SendProgress Progress() const override;

  // Stops every handler; none runs after this returns.
  void Detach();


 private:
  void OnStateChange() override;
  void OnMessage(const ::webrtc::DataBuffer& buffer) override;
  void OnBufferedAmountChange(uint64_t sent_data_size) override;
  void ReportOpenOnce();
  // On the signaling thread.
  void SendPosted(const rtc::CopyOnWriteBuffer& buffer);
  void SendFailed(const Error& error);
  // The low-threshold event, when the amount fell from above it to it or below.
  void BufferedFell(std::uint64_t before, std::uint64_t now);

  const rtc::scoped_refptr<::webrtc::DataChannelInterface> dc_;
  rtc::Thread* const signaling_;
  const std::string label_;
  std::function<std::optional<MessageSizeLimit>()> max_message_size_;
  std::optional<MessageSizeLimit> cached_max_message_size_;  // signaling thread only

  std::mutex mu_;  // held while a handler runs, so Detach waits it out
  RtcDataChannelHandlers handlers_;
  std::uint64_t low_threshold_ = 0;
  bool observing_ = false;
  std::atomic<bool> open_reported_{false};
  std::atomic<bool> close_reported_{false};
  // As last seen on the signaling thread; read by Send without a hop.
  std::atomic<bool> open_{false};
  std::atomic<std::uint64_t> buffered_{0};
  std::atomic<std::size_t> max_size_{0};  // 0: not known (yet)
  std::atomic<std::size_t> announced_size_{0};  // with max_size_; 0: not known
  // Messages posted to the signaling thread, not yet handed over, each
  // counted as MessageCharge of its bytes.
  std::atomic<std::uint64_t> posted_{0};
  // When the amount last fell or rose from nothing (steady clock, ns).
  std::atomic<std::int64_t> moved_{0};
  void Moved();
};

}  // namespace lunvo::webrtc::libwebrtc
