// How the stack resolves the host names of remote ICE candidates: a
// ".local" name (a browser's hidden host address, RFC 8828) by multicast
// DNS, never by the system's resolver; any other name as the stack does
// by itself.
//
// This libwebrtc takes the older resolver factory only
// (PeerConnectionDependencies::async_resolver_factory): the peer
// connection factory fills that one in when it is empty, and a peer
// connection given both refuses to start, so the newer
// async_dns_resolver_factory cannot be used. The stack wraps this one in
// its own WrappingAsyncDnsResolverFactory.
//
// Threads: the stack starts and destroys each resolver on its network
// thread and expects its result there; the multicast DNS work runs on the
// MdnsResolver's thread, which posts the result back. A destroyed
// resolver cancels its query and drops a result already posted.
#pragma once

#include <memory>

#include "api/async_resolver_factory.h"
#include "mdns_resolver.h"

namespace lunvo::webrtc::libwebrtc {

std::unique_ptr<::webrtc::AsyncResolverFactory> MakeCandidateResolverFactory(MdnsResolver& mdns);

}  // namespace lunvo::webrtc::libwebrtc
