// The WebTransport server: HTTP/3 over QUIC on a UDP socket the caller bound,
// with WebTransport sessions and their streams. Each connection speaks the
// newest draft (draft-02 or draft-07) that both the server offers and the
// client announces in its SETTINGS. This is the whole surface the rest of the
// program uses; the QUIC, TLS and HTTP/3 machinery stays behind it.
//
// Threads: one event loop per server (the thread that calls Serve) owns the
// socket and every connection. The request handler runs on that loop and must
// return promptly; it may Upgrade and Close, but must not call the blocking
// operations (accept, read, write, open), which wait for the loop. Every other
// operation here may be called from any thread; the blocking ones hand their
// request to the loop and wait on the caller's own thread. A stream also has
// a non-blocking side (TryRead, TryWrite, readiness callbacks on the loop)
// for users that would rather not keep a thread per stream. Sessions and
// streams may outlive the server: once it is gone they fail with kClosed.
//
// Errors tell apart: the plain end of a stream (ErrorCode::kEof); a session
// ended by the peer (kPeerClosedSession: close capsule, end or reset of the
// CONNECT stream, or a stream reset with H3_CONNECT_ERROR, which is how a
// browser ends a session's streams, or with draft-07's
// WEBTRANSPORT_SESSION_GONE); a QUIC close by the peer
// (kPeerClosedConnection); anything else (a stream reset with a code, an idle
// timeout, a local close, a truncation), each with its own text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "h3_wire.h"
#include "tls_certificate.h"

namespace lunvo::webtransport::h3 {

// One direction or both of a WebTransport stream. Error codes are
// WebTransport application codes; the HTTP/3 mapping is done here.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual std::uint64_t id() const = 0;
  // Waits for at least one byte and returns how many were read into buf.
  // At the clean end of the stream: an error with ErrorCode::kEof.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buf) = 0;
  // Fills buf through Read. Ending before its first byte gives kEof, ending
  // inside it kUnexpectedEof.
  Status ReadFull(std::span<std::uint8_t> buf);
  // Queues all of data for sending, waiting while the stream's send buffer
  // is full. Returns once queued, not once delivered. One writer at a time.
  virtual Status Write(std::span<const std::uint8_t> data) = 0;
  // Ends the send side (FIN) after everything already written.
  virtual Status CloseWrite() = 0;
  // STOP_SENDING / RESET_STREAM with the given WebTransport code.
  virtual void CancelRead(std::uint32_t code) = 0;
  virtual void CancelWrite(std::uint32_t code) = 0;

  // The non-blocking side, for a user that runs on the loop instead of on
  // threads of its own. Do not mix it with the blocking calls of the same
  // direction.
  //
  // TryRead: the bytes read into buf (at least one); 0 when none is there
  // yet, which arms on_readable; at the clean end kEof, else the stream's
  // error. Credit goes back to the peer as bytes are read, as with Read.
  virtual Result<std::size_t> TryRead(std::span<std::uint8_t> buf) = 0;
  // TryWrite: how many bytes of data the send buffer took (a prefix of
  // data); 0 when it is full, which arms on_writable; or the stream's error.
  virtual Result<std::size_t> TryWrite(std::span<const std::uint8_t> data) = 0;
  // Each callback runs on the loop, once per arming, when trying again may
  // give something else: bytes, the end or an error for on_readable; room
  // (half the buffer) or an error for on_writable. They must return
  // promptly and must not outlive what they capture (capture weakly).
  struct Readiness {
    std::function<void()> on_readable;
    std::function<void()> on_writable;
  };
  // Set once, before the first TryRead or TryWrite.
  virtual void SetReadiness(Readiness callbacks) = 0;
  // Runs fn on the loop, after the work already handed to it. False, and fn
  // dropped, once the loop has ended.
  virtual bool Post(std::function<void()> fn) = 0;
};

// The error of a stream that ended after `got` of the `want` bytes its
// reader needed (kUnexpectedEof), as ReadFull reports it.
Error StreamEndedEarly(std::size_t got, std::size_t want);

struct SessionCloseInfo {
  std::uint32_t code = 0;
  std::string reason;
};

// What a session's user hears without a thread waiting in an accept call.
// Both run on the server's loop and must return promptly (hand blocking
// work to another thread); on_end may instead run within Watch itself when
// the session had already ended.
struct SessionEvents {
  // Each stream the peer opens, in the order they were opened.
  std::function<void(std::shared_ptr<Stream> stream, bool bidi)> on_stream;
  // Once, when the session has ended, with why.
  std::function<void(const Error& why)> on_end;
  // Each time the peer's address changed and the new path has been
  // validated (RFC 9000 §9: a NAT rebinding, a network change), with the
  // new address as host:port. Optional.
  std::function<void(const std::string& remote_address)> on_path_changed;
};

// How the peer of a session's connection has been answering, by the
// loop's monotonic clock.
struct PeerSilence {
  // Since the last packet of the peer's that the connection processed.
  std::chrono::nanoseconds heard_ago{0};
  // How long something of ours that the peer must acknowledge (data, a
  // PING) has been waiting without a packet from it; zero when nothing
  // waits. A live peer answers within a few round trips, lost packets
  // included, so a few seconds of this mean it has gone.
  std::chrono::nanoseconds unanswered_for{0};
};

class Session {
 public:
  virtual ~Session() = default;
  // The session id: the stream id of its CONNECT request.
  virtual std::uint64_t id() const = 0;
  // The next bidirectional stream the peer opened; fails with kTimeout after
  // timeout, or with the session's end.
  virtual Result<std::shared_ptr<Stream>> AcceptBidiStream(std::chrono::nanoseconds timeout) = 0;
  // The next unidirectional stream the peer opened, or the session's end.
  virtual Result<std::shared_ptr<Stream>> AcceptUniStream(
      std::chrono::nanoseconds timeout = std::chrono::nanoseconds::max()) = 0;
  // From now on every stream the peer opens (those already waiting first)
  // goes to events.on_stream instead of the accept calls, and the end of the
  // session to events.on_end. Call at most once.
  virtual void Watch(SessionEvents events) = 0;
  virtual Result<std::shared_ptr<Stream>> OpenBidiStream() = 0;
  virtual Result<std::shared_ptr<Stream>> OpenUniStream() = 0;
  // The peer's address as host:port, an IPv6 host in square brackets, as
  // it was when the session opened.
  virtual std::string RemoteAddress() const = 0;
  // See PeerSilence. Any thread, the loop's included; never waits.
  virtual PeerSilence Silence() const = 0;
  // Asks the peer for an answer now, unless something already waits for
  // one, so that a peer that has gone shows in Silence within moments
  // instead of at the next keep-alive. Does not wait.
  virtual void Probe() = 0;
  // Ends the session: the close capsule with code and reason (cut to 1024
  // bytes), then FIN on the CONNECT stream; the QUIC connection follows after
  // a short grace period so the peer reads the code and reason. Does not
  // wait; later calls do nothing.
  virtual void Close(std::uint32_t code, std::string_view reason) = 0;
  // Waits until the session has ended and returns why; kTimeout if it is
  // still alive after timeout.
  virtual Error Wait(std::chrono::nanoseconds timeout) = 0;
  // The code and reason of the peer's close capsule, once one arrived.
  virtual std::optional<SessionCloseInfo> PeerClose() const = 0;
};

using Header = std::pair<std::string, std::string>;

// An HTTP/3 request as the handler sees it.
struct Request {
  std::string method;
  std::string protocol;  // ":protocol" of an extended CONNECT, else empty
  std::string scheme;
  std::string authority;
  std::string path;             // without the query
  std::string query;            // after '?', undecoded
  std::vector<Header> headers;  // regular fields, names in lower case
  std::string remote_address;
  // The client as the unit of per-client limits: its IPv4 address, or the
  // /64 prefix of its IPv6 address ("2001:db8::/64").
  std::string remote_client;
  // The WebTransport draft the connection speaks, chosen from the client's
  // SETTINGS; empty when they announce no draft the server offers (or have
  // not come in time: an extended CONNECT waits for them).
  std::optional<WebTransportDraft> draft;

  // The first value of a field ("" when absent); name in lower case.
  std::string HeaderValue(std::string_view name) const;
  // The first value of a query parameter, percent-decoded ("" when absent).
  std::string QueryValue(std::string_view name) const;
  // Makes the request a WebTransport session, answered 200 by the server
  // when the handler returns. Fails for anything that is not a valid
  // WebTransport extended CONNECT; call at most once, inside the handler.
  Result<std::shared_ptr<Session>> Upgrade() { return upgrade_(); }

  std::function<Result<std::shared_ptr<Session>>()> upgrade_;
};

// Answers a request: the status to send when the request was not upgraded.
using Handler = std::function<int(Request&)>;
using CertificateSource = std::function<Result<std::shared_ptr<const TlsCertificate>>()>;

// What one connection holds in its costliest state without payload in
// flight: mid-handshake, ngtcp2's state (about 30 KiB with all three packet
// number spaces), the TLS session (about 23 KiB), our streams and tables (a
// few KiB), 57 KiB measured on the heap and rounded up for the allocator's
// own overhead. Established idle connections hold less (about 50 KiB).
inline constexpr std::size_t kConnectionFootprint = 64 * 1024;
// The memory a desktop sidecar gives the fixed state of WebTransport
// connections, whatever clients do; payload is bounded apart from it
// (flow-control windows and send buffers).
inline constexpr std::size_t kConnectionMemoryBudget = 64 << 20;
// How many connections fit in a budget of bytes: 64 MiB / 64 KiB = 1024.
constexpr std::size_t ConnectionsWithin(std::size_t budget) {
  return budget / kConnectionFootprint;
}

struct ServerOptions {
  CertificateSource certificate;  // called on the loop for every handshake
  Handler handler;                // called on the loop for every request
  // The WebTransport drafts offered in SETTINGS (at least one). A client
  // speaks the newest of them that it announces too; one that announces
  // none of them gets no session.
  WebTransportDrafts drafts{.draft02 = true, .draft07 = true};
  std::chrono::nanoseconds keep_alive = std::chrono::seconds(10);
  // Counted from the peer's last packet (or three probe timeouts, if
  // longer), so that our own keep-alives and retransmissions, which
  // restart QUIC's idle timer (RFC 9000 §10.1), do not stretch it.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(30);
  std::uint64_t max_incoming_bidi_streams = 16;
  std::uint64_t max_incoming_uni_streams = 16;
  std::size_t max_request_header_bytes = 16384;
  std::chrono::nanoseconds close_grace = std::chrono::seconds(2);
  // How long Close waits for closes in flight to reach their peers.
  std::chrono::nanoseconds drain_timeout = std::chrono::seconds(2);
  std::size_t stream_send_buffer = 1 << 20;  // per stream, bytes queued and unacknowledged
  int socket_buffer_bytes = 8 << 20;
  // Admission. Past max_connections, or max_connections_per_address from
  // one client (an IPv4 address or an IPv6 /64), a new client is refused
  // (CONNECTION_REFUSED). Past retry_threshold connections whose handshake
  // is not complete, a new client must first prove its address with a
  // Retry token.
  std::size_t max_connections = ConnectionsWithin(kConnectionMemoryBudget);
  std::size_t max_connections_per_address = 64;
  std::size_t retry_threshold = 64;
  // New clients wait while the datagrams of established connections are
  // served. One whose first packet waited longer than max_initial_wait
  // since it arrived, while at least busy_backlog other handshakes are under
  // way or waiting, is refused at once: clients are arriving faster than
  // the loop completes handshakes, and taking more would make everyone wait.
  std::chrono::nanoseconds max_initial_wait = std::chrono::milliseconds(50);
  std::size_t busy_backlog = 16;
  // A connection that has had no session this long since it started is
  // closed (it gets no keep-alive meanwhile either); one whose last
  // session ended goes after close_grace.
  std::chrono::nanoseconds session_deadline = std::chrono::seconds(15);
  // A request stream whose header section has not arrived this long after
  // the stream opened is reset (H3_REQUEST_INCOMPLETE), so a client that
  // trickles headers cannot hold its streams for as long as its session.
  // An extended CONNECT that came before the client's SETTINGS waits for
  // them until the same time (or until max_request_header_bytes follow it on
  // its stream), then goes to the handler without a draft.
  std::chrono::nanoseconds request_header_timeout = std::chrono::seconds(5);
  // Memory goes back to the system once the number of connections has
  // fallen by at least this many from its peak, and to a quarter of it.
  std::size_t trim_after_connections = 64;
};

// What a server holds, for tests and monitoring.
struct ServerStats {
  std::size_t connections = 0;      // in the table, closing ones included
  std::size_t half_open = 0;        // handshake not yet complete
  std::size_t sessions = 0;         // live sessions
  std::size_t streams = 0;          // streams the connections keep state for
  std::size_t waiting_streams = 0;  // peer streams queued for sessions, not yet accepted
  std::uint64_t refused = 0;        // connection attempts refused (CONNECTION_REFUSED)
  std::uint64_t refused_busy = 0;   // of those, refused because the loop was behind
  std::uint64_t memory_trims = 0;   // times memory was given back after a fall
  std::uint64_t retries = 0;        // Retry packets sent (address validation)
  std::uint64_t stateless_resets = 0;
  std::uint64_t wakeups = 0;        // passes of the event loop
  std::uint64_t send_blocked = 0;   // times the socket's send buffer was full
  std::uint64_t send_dropped = 0;   // datagrams dropped for want of room to wait
};

class Server {
 public:
  // Serves on udp_fd, a bound UDP socket that stays the caller's: it must
  // stay open until Serve has returned, and the caller closes it.
  static Result<std::unique_ptr<Server>> Create(int udp_fd, ServerOptions options);
  virtual ~Server() = default;
  // Runs the event loop on the calling thread until Close (no error) or
  // until the server fails on its own (the error). Call once.
  virtual Status Serve() = 0;
  // Ends serving: new connections are refused, sessions closed just before
  // get their close to the peer (up to a short deadline), then every
  // connection is closed. Once Close returns, Serve has returned and the
  // socket is no longer touched, so the caller may close it. Any thread but
  // the loop's (there it only starts the stop); idempotent.
  virtual void Close() = 0;
  // A snapshot taken on the loop; fails once the loop has ended. Any
  // thread but the loop's.
  virtual Result<ServerStats> Stats() = 0;
};

}  // namespace lunvo::webtransport::h3
