// The WebTransport subsystem of a client session: the session's WTServer
// behind the interface through which the session routes WT_START, WT_ADMIT
// and the DISCONNECT and DATA frames of "wt:" identifiers to it. The server
// is closed when the subsystem is destroyed, before the WebRTC subsystem.
#pragma once

#include <memory>

#include "session_subsystems.h"
#include "wt_server.h"

namespace lunvo::webtransport {

// The subsystem, queueing for the host through the session's relay.
std::unique_ptr<control::WebTransportSubsystem> MakeWebTransportSubsystem(
    const control::SessionServices& services, WTServerSettings settings = {});

}  // namespace lunvo::webtransport
