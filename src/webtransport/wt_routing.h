// WebTransport frame routing: makes the client session's WTServer, routes
// WT_START and WT_ADMIT to it, and puts the "wt:" identifiers of DISCONNECT
// and DATA in front of the WebRTC rows. The server is closed first at the
// end of the session (its teardown is registered last).
#pragma once

#include "session.h"
#include "wt_server.h"

namespace lunvo {

void InstallWebTransportRouting(SessionContext& session, WTServerSettings settings = {});

}  // namespace lunvo
