// The two subsystems a client session routes the host's frames to, as the
// session sees them, and how it makes them. The session decodes every
// frame, logs what the host is told about it and chooses the subsystem by
// frame type and, for DISCONNECT and DATA, by identifier: "wt:" ones go to
// WebTransport, the rest to WebRTC. Each subsystem sees only its own frames.
// The implementations live in webrtc/ and webtransport/; main.cc hands the
// session the functions that make them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "host_relay.h"
#include "protocol.h"
#include "protocol_records.h"

namespace lunvo::control {

// What a session hands its subsystems. Both outlive the subsystems: the
// writer is the host connection's, shared by every thread that writes to
// the host; the relay is the session's one writer of queued frames, whose
// thread writes what is left after both subsystems have ended.
struct SessionServices {
  FrameWriter& writer;
  HostRelay& relay;
};

// The WebRTC peer connections of a session. Called on the session thread
// only. Destroying it ends its work: every connection is closed and
// nothing of it runs or queues frames for the host afterwards.
class WebRtcSubsystem {
 public:
  virtual ~WebRtcSubsystem() = default;

  // CONNECT of an identifier the session accepted: makes the connection.
  // An error goes to the host as STATUS "failed".
  virtual Status Connect(const ConnectPayload& connect) = 0;
  virtual void Disconnect(const std::string& connection_id) = 0;
  virtual Status Signal(const SignalPayload& signal) = 0;
  virtual Status SendData(const std::string& connection_id,
                          std::span<const std::uint8_t> data) = 0;
  // CONFIG: the ICE servers of later connections made without their own.
  virtual void Configure(const std::vector<ICEServerConfig>& ice_servers) = 0;
};

// The WebTransport server of a session. Called on the session thread only.
// Destroying it ends its work: the listener stops, every session closes
// without telling the host, and nothing of it runs or queues frames for
// the host afterwards.
class WebTransportSubsystem {
 public:
  virtual ~WebTransportSubsystem() = default;

  virtual void Start(const WTStartPayload& start) = 0;
  virtual void Admit(std::string_view connection_id) = 0;
  virtual void Disconnect(std::string_view connection_id) = 0;
  virtual Status SendData(std::string_view connection_id, SharedBytes data) = 0;
};

// How a session makes its subsystems, WebRTC first; their teardown runs
// the other way round. Both are always given (main.cc's, or fakes in
// tests).
struct SessionSubsystems {
  std::function<std::unique_ptr<WebRtcSubsystem>(const SessionServices&)> webrtc;
  std::function<std::unique_ptr<WebTransportSubsystem>(const SessionServices&)> webtransport;
};

}  // namespace lunvo::control
