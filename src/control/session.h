// One client session: optional authentication, the dispatch loop over the
// host's frames, which routes each to the session's WebRTC or WebTransport
// subsystem (session_subsystems.h), and the ordered teardown when the
// connection ends: WebTransport, WebRTC, the relay's last frames, then the
// connection's close.
#pragma once

#include <chrono>
#include <string>

#include "client_auth.h"
#include "protocol.h"
#include "session_subsystems.h"
#include "unique_fd.h"

namespace lunvo::control {

// Once a session has ended, writes to the host may take this long in all
// before they give up (STATUS of the connections closed by the teardown,
// for a host that may still be reading), so the teardown finishes within
// seconds whatever the host does.
inline constexpr std::chrono::seconds kTeardownWriteTime{2};

// Runs one client session to its end and closes the connection. A token
// that is not enabled disables authentication. Both of `subsystems` must be
// given; they are made only once the client has authenticated. Returns false when the
// client failed to authenticate; `gate`, when given, sets the time allowed
// for it, is told of the outcome and decides which failure records are
// written (without one: kAuthDeadline, and every record).
bool handleConnection(UniqueFd conn, const AuthToken& token, const SessionSubsystems& subsystems,
                      AuthGate* gate = nullptr);

// Reads the first frame (no more than the largest AUTH payload of it, and
// within the gate's deadline) and answers it.
bool authenticateClient(FrameReader& reader, FrameWriter& writer, const AuthToken& token,
                        AuthGate* gate = nullptr);
void sendAuthResult(FrameWriter& writer, bool success, std::string_view error);

}  // namespace lunvo::control
