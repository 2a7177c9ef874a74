// The UDP socket of a WebTransport listener, from the host and port that
// WT_START gives: the host must be an IP address (no name is resolved), and
// a failure reads as WT_STATE tells it ("listen udp HOST:PORT: bind: ...",
// "bind host "..." isn't an IP address").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "unique_fd.h"

namespace lunvo::webtransport {

// Dotted-quad IPv4 or IPv6 text (with an optional zone); no host names,
// and none of the short IPv4 forms such as "127.1".
bool IsIpLiteral(const std::string& host);

// A UDP socket bound to host and port. An empty host binds every address,
// IPv4 and IPv6 alike where the system has IPv6.
Result<UniqueFd> BindUdp(const std::string& host, std::int64_t port);

// The local port a socket is bound to.
Result<std::uint16_t> BoundPort(int fd);

// The host text in double quotes with escapes, as WT_STATE's bind error
// shows it: valid UTF-8 stays, other bytes below 0x20 or from 0x7F up are
// escaped.
std::string QuoteText(std::string_view s);

}  // namespace lunvo::webtransport
