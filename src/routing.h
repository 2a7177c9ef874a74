// The subsystems that serve the host in every client session, in the order
// in which a session makes them (and the reverse of their teardown).
#pragma once

#include <span>

#include "session.h"

namespace lunvo {

std::span<const SessionExtension> DefaultSessionExtensions();

}  // namespace lunvo
