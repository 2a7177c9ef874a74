// The process-wide libwebrtc engine: one factory and one set of network,
// worker and signaling threads for every peer connection of the process.
#pragma once

#include <memory>

#include "rtc_stack.h"

namespace lunvo::webrtc::libwebrtc {

// The process-wide engine; the stack itself starts with the first peer
// connection. Routes the stack's own log lines (warnings and above) into
// the JSON log.
std::shared_ptr<RtcEngine> WebRtcEngine();

// Makes the stack skip the log statements that neither its debug output nor
// any registered sink takes, which it would otherwise format and drop.
// The engine calls it once its sink is in; a sink added later undoes it.
void SkipUnwantedLogStatements();

// Each peer connection holds several sockets: raise the soft limit on open
// files to the hard limit. Done when the stack starts.
void RaiseOpenFileLimit();

}  // namespace lunvo::webrtc::libwebrtc
