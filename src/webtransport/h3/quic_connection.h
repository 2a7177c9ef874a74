// One QUIC connection with its TLS session and its HTTP/3 and WebTransport
// state. Lives on the event loop only: every method runs on the loop thread,
// and the library callbacks come back here through trampolines. Its members
// are defined over quic_connection*.cc (see README.md).
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "error.h"
#include "fifo.h"
#include "qpack.h"
#include "shared_state.h"
#include "stream_send_buffer.h"
#include "h3.h"
#include "h3_wire.h"

namespace lunvo::webtransport::h3 {

class Endpoint;

// A client (no port), the unit of the per-client limits: its IPv4 address,
// or the /64 prefix of its IPv6 address (one host or one network's share
// of addresses, which a single machine may hold all of).
struct AddressKey {
  std::array<std::uint8_t, 16> ip{};
  bool operator==(const AddressKey&) const = default;
  static AddressKey Of(const sockaddr* sa);
  // "192.0.2.1", or "2001:db8::/64".
  std::string Text() const;
};
struct AddressKeyHash {
  std::size_t operator()(const AddressKey& k) const noexcept;
};

// "host:port", an IPv6 host in brackets; an IPv4 peer of a dual-stack
// socket (an IPv4-mapped IPv6 address) as plain IPv4.
std::string FormatAddress(const sockaddr* sa);

// A response the client side of a connection received.
struct ResponseInfo {
  int status = 0;
  std::vector<Header> headers;
  std::shared_ptr<SessionState> session;  // set for an accepted CONNECT
};
using ResponseCallback = std::function<void(Result<ResponseInfo>)>;

class Connection {
 public:
  struct Address {
    sockaddr_storage storage{};
    socklen_t len = 0;
    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
  };

  // Server side, for the first Initial packet of a client; retried_from is
  // the original destination connection ID when the client came back with
  // a Retry token.
  static Result<std::unique_ptr<Connection>> Accept(Endpoint& ep, std::uint64_t key,
                                                    const ngtcp2_pkt_hd& hd,
                                                    const ngtcp2_cid* retried_from,
                                                    const Address& local, const Address& remote);
  // Client side.
  static Result<std::unique_ptr<Connection>> Dial(Endpoint& ep, std::uint64_t key,
                                                  const Address& local, const Address& remote);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::uint64_t key() const { return key_; }
  // Feeds one UDP datagram that arrived on path.
  void OnPacket(const ngtcp2_path& path, std::span<const std::uint8_t> data);
  // Server: GOAWAY on the control stream (RFC 9114 §5.2); requests already
  // made go on.
  void SendGoaway();
  // Adds this connection's sessions and streams to s.
  void AddStats(ServerStats& s) const;

  // The endpoint's bookkeeping of this connection (admission counts).
  struct Slot {
    AddressKey address;
    bool counted = false;    // counted in its address's connections
    bool half_open = false;  // counted as half-open
    bool dirty = false;      // listed to be flushed on this pass
    std::size_t heap_index = SIZE_MAX;  // place in the loop's deadline heap
  } slot;
  // Runs timers that are due.
  void OnTimer();
  // Writes whatever can be sent now.
  void Flush();
  // When OnTimer wants to run next (ngtcp2 timestamps).
  ngtcp2_tstamp Deadline() const;
  // True once the connection can be deleted.
  bool Dead() const { return dead_; }
  // Readiness callbacks asked for another wake-up: the loop must pass by
  // again without sleeping.
  bool HasWakes() const { return !wake_.empty(); }
  // True when closing it now loses nothing a session's peer should still
  // learn: every session that ended has had its CONNECT stream finished
  // both ways (the peer read our close).
  bool Drained() const;
  // Ends the connection at once: CONNECTION_CLOSE with H3_NO_ERROR (none
  // when every session it had is over and drained) and every waiter failed
  // with why.
  void Shutdown(const Error& why);
  // Sends CONNECTION_CLOSE with an application error code.
  void CloseWithApplicationError(std::uint64_t code, std::string_view reason);
  // Sends CONNECTION_CLOSE with a transport error code (tests).
  void CloseWithTransportError(std::uint64_t code, std::string_view reason);

  // Operations handed over by callers (see handles.h).
  void MarkWritable(std::int64_t stream_id);
  // Moves what callers queued on a stream to the loop's side.
  void TakePending(std::int64_t stream_id);
  // Gives back the credit of bytes a reader consumed, also once the stream
  // itself has closed.
  void Credit(StreamState& st);
  // Gives back the connection credit of whatever the stream's reader left
  // unread; with stop, also asks the peer to stop sending (STOP_SENDING).
  void ShutdownRead(StreamState& st, std::uint64_t h3_code, bool stop);
  // Gives the peer back the stream credit (RFC 9000 §4.6) of a stream of
  // its own that the library closed and whose reader is now done.
  void ReturnStreamCredit(std::int64_t stream_id);
  void ShutdownWrite(std::int64_t stream_id, std::uint64_t h3_code);
  void CloseSession(std::int64_t session_id, std::uint32_t code, const std::string& reason);
  // Asks the peer for an acknowledgement now (a reserved frame on our
  // control stream, RFC 9114 §7.2.8), unless something already waits for
  // one (see PeerSilence).
  void ProbePeer();
  Result<std::shared_ptr<StreamState>> OpenWebTransportStream(std::int64_t session_id, bool bidi);
  // Hands a watched session the streams that arrived before its watcher.
  void DeliverWaitingStreams(const std::shared_ptr<SessionState>& session);

  // The WebTransport draft chosen from both sides' SETTINGS: empty until the
  // peer's have come, and when they share no draft with ours.
  std::optional<WebTransportDraft> Draft() const { return draft_; }

  // Client side (quic_connection_client.cc).
  bool SettingsReceived() const { return peer_settings_received_; }
  // Sends the control stream held back by EndpointConfig::hold_settings.
  void ReleaseSettings();
  bool GoawayReceived() const { return goaway_received_; }
  // The connection has failed or is closing.
  bool Failed() const { return failure_.has_value() || closing_ || dead_; }
  void WhenReady(std::function<void(Status)> fn);
  Status SubmitRequest(std::vector<Header> headers, ResponseCallback done);
  // Writes raw bytes on a stream (tests: GREASE capsules and the like).
  Status WriteRaw(std::int64_t stream_id, std::vector<std::uint8_t> bytes, bool fin);
  // Opens a stream, waiting for the peer's stream credit if need be, and
  // writes bytes on it (tests: streams of any type, floods of them).
  void OpenRawStream(bool bidi, std::vector<std::uint8_t> bytes, bool fin,
                     std::function<void(Result<std::int64_t>)> done);
  // Resets and stops a stream of ours both ways with an HTTP/3 code.
  void AbortRaw(std::int64_t stream_id, std::uint64_t h3_code);

  // Library callbacks (called through the trampolines in quic_connection.cc).
  int OnStreamOpen(std::int64_t stream_id);
  int OnStreamData(std::uint32_t flags, std::int64_t stream_id, std::span<const std::uint8_t> data);
  int OnStreamReset(std::int64_t stream_id, std::uint64_t app_error_code);
  int OnStreamClose(std::uint32_t flags, std::int64_t stream_id, std::uint64_t app_error_code);
  int OnAcked(std::int64_t stream_id, std::uint64_t offset, std::uint64_t datalen);
  int OnExtendMaxStreamData(std::int64_t stream_id);
  int OnHandshakeCompleted();
  int OnExtendMaxLocalStreams();
  // A callback of ours threw: the connection fails (never the process).
  int CallbackThrew() noexcept;
  int OnNewConnectionId(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen);
  int OnRemoveConnectionId(const ngtcp2_cid* cid);
  int OnCertificate(gnutls_pcert_st** certs, unsigned* ncerts, gnutls_privkey_t* key);
  int OnPathValidation(const ngtcp2_path& path, ngtcp2_path_validation_result result);
  ngtcp2_conn* conn() const { return conn_; }

  // Runs a user callback (request handler, stream and end events); one
  // that throws is logged and otherwise ignored, so it can neither unwind
  // through the library nor end the loop.
  template <typename F>
  static void RunCallback(F&& f) noexcept {
    try {
      f();
    } catch (...) {
      LogCallbackException();
    }
  }

 private:
  static void LogCallbackException() noexcept;
  enum class Role { kServer, kClient };
  enum class Kind {
    kPending,       // peer stream whose preamble is still arriving
    kRequest,       // request stream (both roles) before/without a session
    kSession,       // CONNECT stream of an established session
    kWebTransport,  // WebTransport data stream
    kControl,       // the peer's control stream
    kQpackEncoder,  // the peer's QPACK encoder stream
    kDrain,         // read and discarded (QPACK decoder, unknown types, ours)
  };
  // Server: an extended CONNECT that came before the client's SETTINGS, and
  // the rest of its stream as it arrived meanwhile (draft-07 §3.1: no
  // WebTransport request is processed before the client's SETTINGS, which
  // decide the draft). The bytes are at most the request header limit; past
  // it the request goes on at once, as if its time had run out.
  struct HeldRequest {
    std::vector<Header> headers;
    std::vector<std::uint8_t> credited;  // bytes of the chunk with the headers
    std::vector<std::uint8_t> later;     // bytes not yet credited to the peer
    bool fin = false;
  };
  // The connection's record of one stream.
  struct StreamEntry {
    Kind kind = Kind::kPending;
    std::shared_ptr<StreamState> st;
    std::vector<std::uint8_t> preamble;
    std::unique_ptr<FrameParser> frames;
    std::unique_ptr<CapsuleParser> capsules;
    std::shared_ptr<SessionState> session;  // kSession; kWebTransport: its session
    std::unique_ptr<HeldRequest> held;      // kRequest waiting for the SETTINGS
    bool headers_seen = false;
    bool responded = false;
    ResponseCallback on_response;  // client requests
    bool is_connect = false;
    bool opened = false;  // opened by the peer, announced by stream_open
    StreamSendBuffer send;  // owned by the loop
  };

  static bool IsBidi(std::int64_t id) { return (id & 0x2) == 0; }
  static constexpr std::size_t kMaxResponseHeaderBytes = 65536;

  // Set-up, streams and credit (quic_connection.cc).
  Connection(Endpoint& ep, std::uint64_t key, Role role);
  Status Init(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_pkt_hd* hd,
              const ngtcp2_cid* retried_from, std::uint32_t version, const Address& local,
              const Address& remote);
  Status InitTls();
  StreamEntry& AddStream(std::int64_t stream_id);
  StreamEntry* FindStream(std::int64_t stream_id);
  // Wakes the blocked readers and runs the armed readiness callbacks of
  // the streams queued by QueueWakeLocked (caller holds st->mu), once per
  // pass of the loop.
  void WakeReaders();
  void QueueWakeLocked(const std::shared_ptr<StreamState>& st);
  void ReleaseConnectionCredit(StreamState& st);
  // Gives the peer back credit for n bytes of a stream we have consumed.
  static void Consume(ngtcp2_conn* conn, std::int64_t stream_id, std::size_t n);

  // Sending (quic_connection_send.cc).
  void Queue(StreamEntry& s, std::span<const std::uint8_t> bytes, bool fin = false);
  void QueueFrame(StreamEntry& s, std::uint64_t type, std::span<const std::uint8_t> payload,
                  bool fin = false);
  bool WriteStreams(ngtcp2_tstamp ts);
  void ProbeStoppedStreams(ngtcp2_tstamp ts);

  // Closing (quic_connection_close.cc).
  void SendClosePacket();
  // Marks the connection failed with an HTTP/3 error; the close goes out
  // after the current library call returns.
  int ConnectionError(std::uint64_t h3_code, std::string_view text);
  void FailEverything(const Error& why);

  // HTTP/3 and WebTransport (quic_connection_http3.cc).
  Status OpenControlStreams();
  int OnPeerStreamBytes(std::int64_t stream_id, StreamEntry& s,
                        std::span<const std::uint8_t> data, bool fin);
  int OnControlBytes(StreamEntry& s, std::span<const std::uint8_t> data, bool fin);
  int OnRequestBytes(std::int64_t stream_id, StreamEntry& s, std::span<const std::uint8_t> data,
                     bool fin);
  // The frames of a request or CONNECT stream whose bytes are credited.
  int ParseRequestFrames(std::int64_t stream_id, StreamEntry& s, std::span<const std::uint8_t> data,
                         bool fin);
  // Server: the request goes to the handler now that the client's SETTINGS
  // came (or did not: in time, or before it held too much), then the rest of
  // its stream is read.
  int ReleaseHeldRequest(std::int64_t stream_id, StreamEntry& s);
  static std::size_t HeldBytes(const HeldRequest& held);
  // The code that resets the streams of an ended session, and refuses those
  // of no known session, in the connection's draft.
  std::uint64_t SessionGoneCode() const;
  std::uint64_t NoSessionCode() const;
  int OnSessionBytes(std::int64_t stream_id, StreamEntry& s, std::span<const std::uint8_t> data,
                     bool fin);
  void OnWebTransportBytes(StreamEntry& s, std::span<const std::uint8_t> data, bool fin);
  void AttachWebTransportStream(std::int64_t stream_id, StreamEntry& s, std::uint64_t session_id,
                                bool bidi);
  void HandleRequest(std::int64_t stream_id, StreamEntry& s, std::vector<Header> headers);
  // Server: a request stream that will never carry a whole header section
  // (it ended without one, or its time ran out) is reset both ways with
  // H3_REQUEST_INCOMPLETE (RFC 9114 §4.1.2), so it closes and gives the
  // peer its stream credit back.
  void AbandonRequest(std::int64_t stream_id, StreamEntry& s);
  // Server: resets the request streams whose headers are overdue.
  void ExpireRequestHeaders(ngtcp2_tstamp now);
  // Server: the stream no longer waits for request headers (they came, it
  // turned out to be no request, or it closed).
  void HeadersSettled(std::int64_t stream_id);
  void Respond(std::int64_t stream_id, StreamEntry& s, int status, bool fin);
  Result<std::shared_ptr<Session>> Upgrade(std::int64_t stream_id, const Request& req);
  // Ends a session: every waiter fails with why, the CONNECT stream gets its
  // FIN, and the data streams are reset unless reset_streams is false.
  void EndSession(const std::shared_ptr<SessionState>& session, const Error& why,
                  bool reset_streams = true);
  void FailStreamState(const std::shared_ptr<StreamState>& st, const Error& e);
  bool StreamOfEndedSession(const StreamEntry& s) const;
  // Keep-alive PINGs only while the connection carries a session.
  void UpdateKeepAlive();
  // The peer's answers (see PeerSilence): a packet of its was processed,
  // and, after each pass of writing, whether something of ours now waits.
  void Heard(ngtcp2_tstamp now);
  void NoteUnanswered(ngtcp2_tstamp now);
  // When the connection idles out: the idle timeout after the peer's last
  // packet, or three probe timeouts if longer (RFC 9000 §10.1).
  ngtcp2_tstamp IdleDeadline() const;

  // Client (quic_connection_client.cc).
  void HandleResponse(std::int64_t stream_id, StreamEntry& s, std::vector<Header> headers);

  Endpoint& ep_;
  const std::uint64_t key_;
  const Role role_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  std::shared_ptr<const TlsCertificate> cert_;
  Address local_, remote_;
  std::string remote_text_;
  std::vector<ngtcp2_cid> cids_;
  // The peer's answers, published for the sessions' handles.
  const std::shared_ptr<PeerClock> peer_clock_ = std::make_shared<PeerClock>();
  ngtcp2_tstamp last_heard_ = 0;
  ngtcp2_tstamp unanswered_since_ = 0;  // 0: nothing of ours waits

  std::vector<std::shared_ptr<StreamState>> wake_;  // streams to wake this pass
  std::map<std::int64_t, StreamEntry> streams_;
  Fifo<std::int64_t> writable_;
  std::set<std::int64_t> writable_set_;
  std::map<std::int64_t, std::shared_ptr<SessionState>> sessions_;
  std::optional<QpackEncoder> qpack_enc_;
  std::optional<QpackDecoder> qpack_dec_;
  std::int64_t control_id_ = -1;
  std::int64_t peer_control_id_ = -1;
  std::int64_t peer_qpack_encoder_id_ = -1;
  std::int64_t peer_qpack_decoder_id_ = -1;
  bool control_opened_ = false;
  bool had_sessions_ = false;
  bool peer_settings_received_ = false;
  std::vector<std::function<void(Status)>> ready_waiters_;
  // Client: stream openings waiting for the peer's stream credit; each
  // returns true once done.
  std::vector<std::function<bool()>> stream_waiters_;

  ngtcp2_ccerr close_error_{};
  bool close_pending_ = false;  // a CONNECTION_CLOSE is to be sent
  bool closing_ = false;        // closing or draining period
  std::vector<std::uint8_t> close_packet_;
  ngtcp2_tstamp closing_until_ = 0;
  ngtcp2_tstamp grace_until_ = 0;  // closes the connection once sessions are gone
  ngtcp2_tstamp session_deadline_ = 0;  // server: closes it unless a session came
  // Server: the peer's request streams still without their headers, with
  // the time each must have them by, earliest first (one timeout for all);
  // no more than the peer's open bidirectional streams.
  std::vector<std::pair<ngtcp2_tstamp, std::int64_t>> header_deadlines_;
  std::uint64_t closing_packets_ = 0;   // packets met in the closing period
  bool goaway_sent_ = false;
  std::int64_t goaway_id_ = 0;
  std::int64_t next_request_id_ = 0;  // the peer's next request stream
  bool goaway_received_ = false;
  // Peer SETTINGS that matter here (RFC 9297 §2.1.1, draft-02 §3.1,
  // draft-07 §3.1), and the draft chosen from them.
  bool peer_h3_datagram_ = false;
  WebTransportDrafts peer_drafts_;
  std::optional<WebTransportDraft> draft_;
  // Server: requests held until the client's SETTINGS come; no more than
  // the peer's open bidirectional streams.
  std::vector<std::int64_t> held_requests_;
  // Client: the control stream's bytes while EndpointConfig::hold_settings
  // keeps them back.
  std::vector<std::uint8_t> held_settings_;
  std::string close_reason_;
  bool dead_ = false;
  std::optional<Error> failure_;  // why the connection ended
};

}  // namespace lunvo::webtransport::h3
