// UTF-8 checks for texts that leave the process: every text the host is
// sent must be valid UTF-8 (RFC 3629), whatever a browser or a peer put
// into it, because a host's MessagePack decoder refuses a text that is not.
#pragma once

#include <string>
#include <string_view>

namespace lunvo {

// True when s is well-formed UTF-8: no stray continuation bytes, no
// truncated or overlong sequences, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view s);

// s itself when it is valid; otherwise a copy in which every byte that
// does not start a well-formed sequence is replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

}  // namespace lunvo
