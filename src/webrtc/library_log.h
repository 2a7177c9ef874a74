// Lines that libraries write about the network name addresses; diagnostics
// never print a candidate's address, only its class.
#pragma once

#include <string>
#include <string_view>

namespace lunvo {

// Replaces every IPv4 address (also with its last part hidden as "x", as
// libwebrtc writes them) and every IPv6 address in `line` by its class in
// angle brackets, e.g. "<lan-v4>".
std::string ScrubAddresses(std::string_view line);

}  // namespace lunvo
