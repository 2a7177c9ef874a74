// The request side of HTTP/3 that needs no connection: a decoded header
// section checked and turned into the request the handler sees.
#pragma once

#include <vector>

#include "error.h"
#include "h3.h"

namespace lunvo::webtransport::h3 {

// RFC 9114 §4.2 and §4.3, RFC 9220 §3: known pseudo-headers only, each once
// and before every regular field, lowercase token field names, no NUL, CR
// or LF in any value, and the pseudo-headers each method needs. Fails for a
// malformed request (answered 400).
Result<Request> ParseRequest(std::vector<Header> headers);

}  // namespace lunvo::webtransport::h3
