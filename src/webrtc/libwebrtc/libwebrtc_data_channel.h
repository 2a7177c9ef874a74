// One libwebrtc data channel behind RtcDataChannel.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "api/data_channel_interface.h"
#include "api/scoped_refptr.h"
#include "rtc_base/thread.h"
#include "stack.h"

namespace lunvo::rtc_stack {

class DataChannel : public RtcDataChannel, private webrtc::DataChannelObserver {
 public:
  // `max_message_size` asks the peer connection for the negotiated SCTP
  // maximum message size; it is called on the signaling thread.
  DataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> dc, rtc::Thread* signaling,
              std::function<std::optional<std::size_t>()> max_message_size);
  ~DataChannel() override;

  std::string label() const override { return label_; }
  void Bind(RtcDataChannelHandlers handlers, std::uint64_t low_threshold) override;
  Result<std::uint64_t> Send(std::span<const std::uint8_t> data) override;
  void Close() override;

  // Stops every handler; none runs after this returns.
  void Detach();

 private:
  void OnStateChange() override;
  void OnMessage(const webrtc::DataBuffer& buffer) override;
  void OnBufferedAmountChange(uint64_t sent_data_size) override;
  void ReportOpenOnce();
  Status CheckSendable(std::size_t size);

  const rtc::scoped_refptr<webrtc::DataChannelInterface> dc_;
  rtc::Thread* const signaling_;
  const std::string label_;
  std::function<std::optional<std::size_t>()> max_message_size_;
  std::optional<std::size_t> cached_max_message_size_;  // signaling thread only

  std::mutex mu_;  // held while a handler runs, so Detach waits it out
  RtcDataChannelHandlers handlers_;
  std::uint64_t low_threshold_ = 0;
  bool observing_ = false;
  std::atomic<bool> open_reported_{false};
  std::atomic<bool> close_reported_{false};
};

}  // namespace lunvo::rtc_stack
