// The subsystems that serve the host in every client session, in the order
// in which a session makes them (and the reverse of their teardown).
#pragma once

#include <memory>
#include <span>

#include "stack.h"
#include "session.h"

namespace lunvo {

// The WebRTC subsystem of a session, on the process's default stack.
void WebRtcExtension(SessionContext& session);

// WebRTC frame routing: makes the session's ConnectionManager over `engine`
// and installs the CONNECT, DISCONNECT, SIGNAL_OUT, DATA and CONFIG rows.
void InstallWebRtcRouting(SessionContext& session, std::shared_ptr<RtcEngine> engine);

}  // namespace lunvo
