// The small interface through which peer connections reach the WebRTC
// stack. The libwebrtc adapter in libwebrtc/ implements it; unit tests put a fake
// behind it.
//
// Threads: the methods block until the stack has done the work. Handlers
// run on the stack's threads; they must not wait for a lock that a caller
// of these methods may hold, so they only hand work on, write a frame, or
// take short locks that are never held across a call into the stack. Once
// Close of a peer or channel has returned, none of its handlers runs again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "route_diagnostics.h"

namespace lunvo::webrtc {

struct RtcIceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;  // always of the password type
  bool operator==(const RtcIceServer&) const = default;
};

// Only the ICE server list is ours to choose; the ICE timing is fixed by
// the adapter (disconnected after 5 s of silence, failed after 25 s,
// keepalives every 2 s).
struct RtcConfiguration {
  std::vector<RtcIceServer> servers;
  bool operator==(const RtcConfiguration&) const = default;
};

// W3C RTCPeerConnectionState.
enum class RtcPeerState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };

constexpr std::string_view RtcPeerStateName(RtcPeerState s) {
  switch (s) {
    case RtcPeerState::kNew:
      return "new";
    case RtcPeerState::kConnecting:
      return "connecting";
    case RtcPeerState::kConnected:
      return "connected";
    case RtcPeerState::kDisconnected:
      return "disconnected";
    case RtcPeerState::kFailed:
      return "failed";
    case RtcPeerState::kClosed:
      return "closed";
  }
  return "unknown";
}

// A candidate in its initialisation form: "candidate:..." text, media
// identification and media line index.
struct RtcCandidate {
  std::string candidate;
  std::string sdp_mid;
  std::uint16_t sdp_mline_index = 0;
};

struct RtcDescription {
  std::string type;  // "offer" or "answer"
  std::string sdp;
};

struct RtcDataChannelHandlers {
  std::function<void()> on_open;
  // One received message; text and binary alike.
  std::function<void(std::span<const std::uint8_t> data, bool binary)> on_message;
  std::function<void()> on_close;
  std::function<void(const Error& error)> on_error;
  // The buffered amount fell from above the threshold to it or below.
  std::function<void()> on_buffered_amount_low;
  // A message that Send took could not be handed to the stack after all
  // (the channel closed meanwhile, or the stack refused it).
  std::function<void(const Error& error)> on_send_failed;
};

class RtcDataChannel {
 public:
  virtual ~RtcDataChannel() = default;

  virtual std::string label() const = 0;
  // Installs the handlers. on_open runs at once (on a stack thread) when the
  // channel is already open.
  virtual void Bind(RtcDataChannelHandlers handlers, std::uint64_t low_threshold) = 0;
  // Queues one binary message and returns the bytes buffered right after
  // (messages taken and not yet handed to the stack included). Refuses,
  // and leaves the channel open, a message that the stack would answer by
  // closing the channel (larger than the peer's maximum message size, or
  // overflowing the stack's send queue). May hand the message over after
  // it returns: a failure then goes to on_send_failed.
  virtual Result<std::uint64_t> Send(std::span<const std::uint8_t> data) = 0;
  virtual void Close() = 0;

  // How sending gets on: the bytes waiting in the channel (its buffered
  // amount, as Send reports it) and when that amount last fell (a message
  // went on to the transport) or rose from nothing. Messages go on as the
  // transport's own buffer frees, which takes the peer's acknowledgements,
  // so an amount that stays up means that nothing reaches the peer.
  struct SendProgress {
    std::uint64_t waiting = 0;
    std::chrono::steady_clock::time_point moved;
  };
  virtual SendProgress Progress() const = 0;
};

struct RtcPeerHandlers {
  std::function<void(RtcPeerState)> on_state;
  // nullopt marks the end of gathering.
  std::function<void(std::optional<RtcCandidate>)> on_candidate;
  std::function<void(std::shared_ptr<RtcDataChannel>)> on_data_channel;
  std::function<void()> on_selected_pair_changed;
};

class RtcPeer {
 public:
  virtual ~RtcPeer() = default;

  // An ordered, reliable, in-band negotiated channel.
  virtual Result<std::shared_ptr<RtcDataChannel>> CreateDataChannel(std::string_view label,
                                                                    std::string_view protocol) = 0;
  virtual Result<RtcDescription> CreateOffer() = 0;
  virtual Result<RtcDescription> CreateAnswer() = 0;
  virtual Status SetLocalDescription(const RtcDescription& desc) = 0;
  virtual Status SetRemoteDescription(const RtcDescription& desc) = 0;
  virtual Status AddIceCandidate(const RtcCandidate& candidate) = 0;
  // The candidate, candidate-pair and transport records of the stack's
  // statistics report.
  virtual Result<RouteStatsReport> GetRouteStats() = 0;
  // Closes the connection; the closed state is reported through on_state
  // before this returns, and no handler runs afterwards.
  virtual void Close() = 0;
};

class RtcEngine {
 public:
  virtual ~RtcEngine() = default;
  // Fails when the stack refuses the configuration (a malformed URL, a TURN
  // URL without username, ...).
  virtual Result<std::shared_ptr<RtcPeer>> CreatePeer(const RtcConfiguration& config,
                                                      RtcPeerHandlers handlers) = 0;
};

}  // namespace lunvo::webrtc
