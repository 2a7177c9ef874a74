// The class of an IP address, for logs that must not show the address
// itself: "lan-v4", "public-v6", "mdns" and the like. Peer connections'
// route reports and WebTransport's path changes both use it.
#pragma once

#include <string_view>

namespace lunvo {

// The class label of an address: "hidden" (empty), "mdns" (a name ending in
// ".local"), "unknown" (any other text that is not an IP address),
// "cgnat-v4" (100.64.0.0/10), or "loopback-", "link-local-", "lan-" or
// "public-" followed by "v4" or "v6". Case, surrounding brackets and an IPv6
// zone are ignored; an IPv4-mapped IPv6 address counts as IPv4.
std::string_view addressClass(std::string_view address);

}  // namespace lunvo
