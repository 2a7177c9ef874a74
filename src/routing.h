// The subsystems that serve the host in every client session, in the order
// in which a session makes them (and the reverse of their teardown).
#pragma once

#include <memory>
#include <span>

#include "rtc_peer.h"
#include "session.h"

namespace lunvo {

std::span<const SessionExtension> DefaultSessionExtensions();

// WebRTC frame routing: makes the session's ConnectionManager over `engine`
// and installs the CONNECT, DISCONNECT, SIGNAL_OUT, DATA and CONFIG rows.
void InstallWebRtcRouting(SessionContext& session, std::shared_ptr<RtcEngine> engine);

// True for identifiers that belong to WebTransport sessions.
bool IsWebTransportId(std::string_view connection_id);

}  // namespace lunvo
