// The WebRTC subsystem of a client session: the session's peer connections
// (ConnectionManager) behind the interface through which the session routes
// CONNECT, DISCONNECT, SIGNAL_OUT, DATA and CONFIG to them.
#pragma once

#include <memory>

#include "rtc_stack.h"
#include "session_subsystems.h"

namespace lunvo::webrtc {

// The subsystem over `engine` (main.cc's libwebrtc engine, or a fake in
// tests), queueing for the host through the session's relay.
std::unique_ptr<control::WebRtcSubsystem> MakeWebRtcSubsystem(
    const control::SessionServices& services, std::shared_ptr<RtcEngine> engine);

}  // namespace lunvo::webrtc
