#include "libwebrtc_data_channel.h"

#include <string_view>
#include <utility>

namespace lunvo::webrtc::libwebrtc {

// dcsctp reports every ABORT the remote end sent alike: type
// OPERATION_ERROR_WITH_DATA, detail SCTP_FAILURE, SCTP cause code 12
// (User-Initiated Abort) whatever causes the chunk held, and as message
// the text of each cause, one a line. A User-Initiated Abort cause (RFC
// 4960 section 3.3.10.12: an ABORT "because of an upper-layer request")
// reads "User-Initiated Abort, reason=" and the upper layer's reason;
// browsers and libwebrtc peers send it, with "Close called", when their
// page or program closes the connection. dcsctp also sends it when it
// gives up on the path, with "Too many retransmissions": a failure.
bool IsRemoteHangUp(const ::webrtc::RTCError& error) {
  constexpr std::string_view kUserAbort = "User-Initiated Abort, reason=";
  constexpr std::uint16_t kUserInitiatedAbortCause = 12;
  if (error.ok() || error.error_detail() != ::webrtc::RTCErrorDetailType::SCTP_FAILURE ||
      error.sctp_cause_code() != kUserInitiatedAbortCause) {
    return false;
  }
  const std::string_view message = error.message();
  if (!message.starts_with(kUserAbort)) return false;
  const std::string_view reason = message.substr(kUserAbort.size());
  return reason.find('\n') == std::string_view::npos && reason != "Too many retransmissions";
}

DataChannel::DataChannel(rtc::scoped_refptr<::webrtc::DataChannelInterface> dc,
                         rtc::Thread* signaling,
                         std::function<std::optional<MessageSizeLimit>()> max_message_size)
    : dc_(std::move(dc)),
      signaling_(signaling),
      label_(dc_->label()),
      max_message_size_(std::move(max_message_size)) {}

DataChannel::~DataChannel() { Detach(); }

void DataChannel::Bind(RtcDataChannelHandlers handlers, std::uint64_t low_threshold) {
  {
    std::lock_guard lock(mu_);
    handlers_ = std::move(handlers);
    low_threshold_ = low_threshold;
    observing_ = true;
  }
  // Registering delivers the messages that arrived before it, and a channel
  // may already be open by now.
  signaling_->BlockingCall([this] {
    dc_->RegisterObserver(this);
    // A channel that opened, or even closed again, before the observer was
    // registered reports that now, since no state change will follow.
    if (dc_->state() != ::webrtc::DataChannelInterface::kConnecting) OnStateChange();
  });
}

void DataChannel::Detach() {
  bool observing;
  {
    std::lock_guard lock(mu_);
    observing = observing_;
    observing_ = false;
  }
  if (observing) signaling_->BlockingCall([this] { dc_->UnregisterObserver(); });
  std::lock_guard lock(mu_);
  handlers_ = {};
}

void DataChannel::Close() {
  signaling_->BlockingCall([this] { dc_->Close(); });
}

void DataChannel::ReportOpenOnce() {
  if (open_reported_.exchange(true)) return;
  std::lock_guard lock(mu_);
  if (handlers_.on_open) handlers_.on_open();
}

void DataChannel::OnStateChange() {
  const auto state = dc_->state();
  if (state == ::webrtc::DataChannelInterface::kOpen && !open_.load()) {
    // Fixed once negotiated: Send checks it without a hop from now on.
    if (!cached_max_message_size_) cached_max_message_size_ = max_message_size_();
    if (cached_max_message_size_) {
      announced_size_ = cached_max_message_size_->announced.value_or(0);
      max_size_ = cached_max_message_size_->limit;
    }
    buffered_ = dc_->buffered_amount();
  }
  open_ = state == ::webrtc::DataChannelInterface::kOpen;
  switch (state) {
    case ::webrtc::DataChannelInterface::kOpen:
      ReportOpenOnce();
      break;
    case ::webrtc::DataChannelInterface::kClosed: {
      if (close_reported_.exchange(true)) break;
      ::webrtc::RTCError error = dc_->error();
      const bool failed = !error.ok() && !IsRemoteHangUp(error);
      std::lock_guard lock(mu_);
      if (failed && handlers_.on_error) handlers_.on_error(Error(error.message()));
      if (handlers_.on_close) handlers_.on_close();
      break;
    }
    default:
      break;
  }
}

void DataChannel::OnMessage(const ::webrtc::DataBuffer& buffer) {
  std::lock_guard lock(mu_);
  if (handlers_.on_message) {
    handlers_.on_message({buffer.data.cdata(), buffer.data.size()}, buffer.binary);
  }
}

// libwebrtc reports each message that leaves its queue, with its size, but
// has no low-threshold event. The W3C rule: the event fires when the amount
// falls from above the threshold to the threshold or below. Messages still
// on their way to the stack count as buffered.
void DataChannel::OnBufferedAmountChange(uint64_t sent_data_size) {
  Moved();
  const std::uint64_t stack = dc_->buffered_amount();
  buffered_ = stack;
  const std::uint64_t now = stack + posted_.load();
  BufferedFell(now + sent_data_size, now);
}

// Judged per change: the amount moves on the caller's thread (Send) and on
// the signaling thread at once, so no one place could hold a paused state.
void DataChannel::BufferedFell(std::uint64_t before, std::uint64_t now) {
  std::lock_guard lock(mu_);
  if (Watermark::FellToLow(before, now, low_threshold_) && handlers_.on_buffered_amount_low) {
    handlers_.on_buffered_amount_low();
  }
}

Error MessageTooLarge(std::size_t size, const MessageSizeLimit& limit) {
  std::string text = "message of " + std::to_string(size) +
                     " bytes exceeds the connection's maximum message size of " +
                     std::to_string(limit.limit) + " bytes";
  if (limit.announced) {
    text += " (the smaller of the peer's " + std::to_string(*limit.announced) +
            " and this build's " + std::to_string(kBuildMaxMessageSize) + ")";
  }
  return Error(std::move(text));
}

// libwebrtc closes the channel when a message is larger than the peer's
// maximum message size (RFC 8841 section 6) or does not fit its send queue;
// such a message is refused instead and the channel stays open. `counted`
// is what the message adds to the `queued` bytes.
Status CheckSendable(std::size_t size, std::uint64_t counted, std::uint64_t queued,
                     const std::optional<MessageSizeLimit>& max) {
  if (max && max->limit > 0 && size > max->limit) return Fail(MessageTooLarge(size, *max));
  const std::uint64_t limit = ::webrtc::DataChannelInterface::MaxSendQueueSize();
  if (queued + counted > limit) {  // the stack's own queue: what it would close the channel over
    return Fail("data channel send queue full (" + std::to_string(queued) + " bytes queued, " +
                std::to_string(size) + " more would pass the limit of " + std::to_string(limit) +
                ")");
  }
  return {};
}

Result<std::uint64_t> DataChannel::Send(std::span<const std::uint8_t> data) {
  // The checks the stack would answer by closing the channel, on what the
  // signaling thread saw last; the posted task checks again on the spot.
  if (!open_.load()) return Fail("data channel is not open");
  std::optional<MessageSizeLimit> max;
  if (const std::size_t limit = max_size_.load(); limit > 0) {
    const std::size_t announced = announced_size_.load();
    max = MessageSizeLimit{limit, announced > 0 ? std::optional(announced) : std::nullopt};
  }
  // What waits here counts at its charge, as the posted messages do.
  const std::uint64_t queued = buffered_.load() + posted_.load();
  const std::uint64_t charge = MessageCharge(data.size());
  if (auto st = CheckSendable(data.size(), charge, queued, max); !st) return Fail(st.error());
  if (queued == 0) Moved();  // the wait for progress starts now
  const std::uint64_t after = posted_.fetch_add(charge) + charge + buffered_.load();
  // Posted tasks run in order, so messages keep theirs; a close posted
  // later runs after them.
  signaling_->PostTask([weak = weak_from_this(), buffer = rtc::CopyOnWriteBuffer(
                                                     data.data(), data.size())]() {
    if (auto self = weak.lock()) self->SendPosted(buffer);
  });
  return after;
}

void DataChannel::SendPosted(const rtc::CopyOnWriteBuffer& buffer) {
  Status sent = [&]() -> Status {
    if (dc_->state() != ::webrtc::DataChannelInterface::kOpen) {
      return Fail("data channel is not open");
    }
    // The stack's own figures, on its thread: what it would close over.
    if (!cached_max_message_size_) cached_max_message_size_ = max_message_size_();
    if (auto st = CheckSendable(buffer.size(), buffer.size(), dc_->buffered_amount(),
                                cached_max_message_size_);
        !st) {
      return st;
    }
    if (!dc_->Send(::webrtc::DataBuffer(buffer, true))) {
      return Fail("data channel refused the message");
    }
    // The stack answers true even when the transport refused the message
    // and it closed the channel over it: the message is lost then.
    if (dc_->state() != ::webrtc::DataChannelInterface::kOpen) {
      return Fail("data channel closed while sending");
    }
    return {};
  }();
  // The message has left the posted ones, for the stack's queue or beyond
  // it (or for nowhere): the amount may have fallen below the threshold.
  const std::uint64_t charge = MessageCharge(buffer.size());
  const std::uint64_t stack_before = buffered_.load();
  const std::uint64_t before = stack_before + posted_.load();
  buffered_ = dc_->buffered_amount();
  // Went on to the transport at once, rather than into the stack's queue.
  if (sent && buffered_.load() < stack_before + buffer.size()) Moved();
  const std::uint64_t now = buffered_.load() + posted_.fetch_sub(charge) - charge;
  BufferedFell(before, now);
  if (!sent) SendFailed(sent.error());
}

void DataChannel::Moved() { moved_ = std::chrono::steady_clock::now().time_since_epoch().count(); }

RtcDataChannel::SendProgress DataChannel::Progress() const {
  return {
      buffered_.load() + posted_.load(),
      std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(moved_.load()))};
}

void DataChannel::SendFailed(const Error& error) {
  std::lock_guard lock(mu_);
  if (handlers_.on_send_failed) handlers_.on_send_failed(error);
}

}  // namespace lunvo::webrtc::libwebrtc
