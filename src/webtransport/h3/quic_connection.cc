// One connection's set-up, the library's callbacks, packets and timers, the
// table of its streams and the flow-control credit given back to the peer.
// Sending is in quic_connection_send.cc, closing in quic_connection_close.cc,
// HTTP/3 and WebTransport in quic_connection_http3.cc and the client's own
// calls in quic_connection_client.cc.
#include "quic_connection.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>

#include "quic_endpoint.h"
#include "log.h"

namespace lunvo::webtransport::h3 {

namespace {

constexpr std::size_t kScidLen = 18;
constexpr std::uint64_t kStreamWindow = 1 << 20;
constexpr std::uint64_t kConnectionWindow = 8 << 20;
constexpr std::uint64_t kMaxStreamWindow = 6 << 20;
constexpr std::uint64_t kMaxConnectionWindow = 24 << 20;

Connection* Self(void* user_data) { return static_cast<Connection*>(user_data); }

// Every library callback runs through here: an exception must never unwind
// through ngtcp2's C frames, so one that escapes our code fails the
// connection instead.
template <typename F>
int Guarded(void* ud, F&& f) noexcept {
  try {
    return f(*Self(ud));
  } catch (...) {
    return Self(ud)->CallbackThrew();
  }
}

int CbRecvStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t,
                     const std::uint8_t* data, std::size_t len, void* ud, void*) {
  return Guarded(ud, [&](Connection& c) { return c.OnStreamData(flags, stream_id, {data, len}); });
}
int CbStreamOpen(ngtcp2_conn*, std::int64_t stream_id, void* ud) {
  return Guarded(ud, [&](Connection& c) { return c.OnStreamOpen(stream_id); });
}
int CbStreamClose(ngtcp2_conn*, std::uint32_t flags, std::int64_t stream_id, std::uint64_t code,
                  void* ud, void*) {
  return Guarded(ud, [&](Connection& c) { return c.OnStreamClose(flags, stream_id, code); });
}
int CbStreamReset(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, std::uint64_t code, void* ud,
                  void*) {
  return Guarded(ud, [&](Connection& c) { return c.OnStreamReset(stream_id, code); });
}
int CbAcked(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t offset, std::uint64_t len, void* ud,
            void*) {
  return Guarded(ud, [&](Connection& c) { return c.OnAcked(stream_id, offset, len); });
}
int CbExtendMaxStreamData(ngtcp2_conn*, std::int64_t stream_id, std::uint64_t, void* ud, void*) {
  return Guarded(ud, [&](Connection& c) { return c.OnExtendMaxStreamData(stream_id); });
}
int CbExtendMaxLocalStreams(ngtcp2_conn*, std::uint64_t, void* ud) {
  return Guarded(ud, [&](Connection& c) { return c.OnExtendMaxLocalStreams(); });
}
int CbHandshakeCompleted(ngtcp2_conn*, void* ud) {
  return Guarded(ud, [&](Connection& c) { return c.OnHandshakeCompleted(); });
}
// Set when a packet passes its AEAD check: the peer spoke, whatever else the
// datagram held (what fails to decrypt may come from anyone). The decryption
// callback has no user data, but a loop reads its datagrams on its own
// thread, one at a time, so the flag is that thread's.
thread_local bool t_authenticated = false;

int CbDecrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead,
              const ngtcp2_crypto_aead_ctx* aead_ctx, const std::uint8_t* ciphertext,
              std::size_t ciphertextlen, const std::uint8_t* nonce, std::size_t noncelen,
              const std::uint8_t* aad, std::size_t aadlen) {
  const int rv = ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce,
                                          noncelen, aad, aadlen);
  if (rv == 0) t_authenticated = true;
  return rv;
}

void CbRand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}
int CbNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                      void* ud) {
  return Guarded(ud, [&](Connection& c) { return c.OnNewConnectionId(cid, token, cidlen); });
}
int CbRemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  return Guarded(ud, [&](Connection& c) { return c.OnRemoveConnectionId(cid); });
}
int CbPathValidation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path* path, const ngtcp2_path*,
                     ngtcp2_path_validation_result res, void* ud) {
  return Guarded(ud, [&](Connection& c) { return c.OnPathValidation(*path, res); });
}
ngtcp2_conn* CbGetConn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<Connection*>(ref->user_data)->conn();
}

ngtcp2_callbacks MakeCallbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.handshake_completed = CbHandshakeCompleted;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = CbDecrypt;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = CbRecvStreamData;
  cb.acked_stream_data_offset = CbAcked;
  cb.stream_open = CbStreamOpen;
  cb.stream_close = CbStreamClose;
  cb.rand = CbRand;
  cb.get_new_connection_id = CbNewConnectionId;
  cb.remove_connection_id = CbRemoveConnectionId;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = CbStreamReset;
  cb.extend_max_stream_data = CbExtendMaxStreamData;
  cb.extend_max_local_streams_bidi = CbExtendMaxLocalStreams;
  cb.extend_max_local_streams_uni = CbExtendMaxLocalStreams;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.path_validation = CbPathValidation;
  return cb;
}

ngtcp2_cid RandomCid() {
  ngtcp2_cid cid{};
  cid.datalen = kScidLen;
  gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, cid.datalen);
  return cid;
}

std::string Hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// What a peer's RESET_STREAM or STOP_SENDING with this code means for the
// reader or writer of the stream.
Error StreamAbortError(std::string_view what, std::uint64_t h3_code) {
  // Chromium resets every stream of a session it ends with H3_CONNECT_ERROR
  // (draft-02 §5), a draft-07 peer with WEBTRANSPORT_SESSION_GONE (draft-07
  // §5): either code reports the end of the session.
  if (h3_code == kH3ConnectError || h3_code == kWebTransportSessionGone) {
    return Error("session closed by the peer", ErrorCode::kPeerClosedSession);
  }
  if (auto wt = Http3ToWebTransportError(h3_code)) {
    return Error(std::string(what) + " by the peer with code " + std::to_string(*wt));
  }
  return Error(std::string(what) + " by the peer with HTTP/3 code " + Hex(h3_code));
}

}  // namespace

Connection::Connection(Endpoint& ep, std::uint64_t key, Role role)
    : ep_(ep), key_(key), role_(role) {}

Connection::~Connection() {
  FailEverything(failure_.value_or(Error("connection closed", ErrorCode::kClosed)));
  for (const auto& cid : cids_) ep_.RemoveCid(cid);
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (tls_ != nullptr) gnutls_deinit(tls_);
}

Result<std::unique_ptr<Connection>> Connection::Accept(Endpoint& ep, std::uint64_t key,
                                                       const ngtcp2_pkt_hd& hd,
                                                       const ngtcp2_cid* retried_from,
                                                       const Address& local,
                                                       const Address& remote) {
  std::unique_ptr<Connection> c(new Connection(ep, key, Role::kServer));
  if (auto s = c->Init(hd.scid, RandomCid(), &hd, retried_from, hd.version, local, remote); !s) {
    return Fail(s.error());
  }
  // Until the client switches to our connection ID it keeps addressing us
  // by the one it chose.
  ep.AddCid(hd.dcid, c.get());
  c->cids_.push_back(hd.dcid);
  return c;
}

Result<std::unique_ptr<Connection>> Connection::Dial(Endpoint& ep, std::uint64_t key,
                                                     const Address& local, const Address& remote) {
  std::unique_ptr<Connection> c(new Connection(ep, key, Role::kClient));
  if (auto s = c->Init(RandomCid(), RandomCid(), nullptr, nullptr, NGTCP2_PROTO_VER_V1, local,
                       remote);
      !s) {
    return Fail(s.error());
  }
  return c;
}

Status Connection::Init(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_pkt_hd* hd,
                        const ngtcp2_cid* retried_from, std::uint32_t version,
                        const Address& local, const Address& remote) {
  local_ = local;
  remote_ = remote;
  remote_text_ = FormatAddress(remote.sa());
  const ServerOptions& opts = ep_.config().options;
  const bool server = role_ == Role::kServer;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = ep_.Now();
  settings.max_window = kMaxConnectionWindow;
  settings.max_stream_window = kMaxStreamWindow;
  // The first flights are paced by the initial RTT estimate until a sample
  // exists. RFC 9002's 333 ms paced the handshake at about 16 ms a packet
  // (27 ms to a session on loopback); 100 ms, where browser QUIC stacks
  // start, halves that without bursting at unknown paths.
  settings.initial_rtt = 100 * NGTCP2_MILLISECONDS;
  // Unlimited by default: a client that stops half way through the
  // handshake would otherwise hold its connection for good.
  settings.handshake_timeout = 10 * NGTCP2_SECONDS;
  // BBR: it models the path's rate and round trip instead of reading every
  // loss as congestion, so random loss does not collapse the sending rate
  // as it does CUBIC's and Reno's windows. bench/net_impair.py measures it
  // against CUBIC, ngtcp2's default, through loss and delay; the send loop
  // keeps to the pacing it asks for (see WriteStreams).
  settings.cc_algo = NGTCP2_CC_ALGO_BBR;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnectionWindow;
  params.initial_max_streams_bidi = server ? opts.max_incoming_bidi_streams : 16;
  params.initial_max_streams_uni = server ? opts.max_incoming_uni_streams : 16;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(opts.idle_timeout.count());
  // RFC 9297 §2.1.1: HTTP datagrams need the QUIC datagram extension.
  params.max_datagram_frame_size = 65535;
  params.active_connection_id_limit = 7;
  if (server) {
    // RFC 9000 §7.3: after a Retry the original DCID is the one the token
    // carries, and the Retry's source CID is the one this Initial went to.
    params.original_dcid = retried_from != nullptr ? *retried_from : hd->dcid;
    params.original_dcid_present = 1;
    if (retried_from != nullptr) {
      params.retry_scid = hd->dcid;
      params.retry_scid_present = 1;
      settings.token = hd->token;
      settings.tokenlen = hd->tokenlen;
      settings.token_type = NGTCP2_TOKEN_TYPE_RETRY;
    }
    params.stateless_reset_token_present = 1;
    ep_.ResetToken(scid, params.stateless_reset_token);
  }

  ngtcp2_path path{
      {const_cast<sockaddr*>(local_.sa()), local_.len},
      {const_cast<sockaddr*>(remote_.sa()), remote_.len},
      nullptr,
  };
  const ngtcp2_callbacks callbacks = MakeCallbacks(server);
  int rv = server ? ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path, version, &callbacks,
                                           &settings, &params, nullptr, this)
                  : ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, version, &callbacks,
                                           &settings, &params, nullptr, this);
  if (rv != 0) return Fail(std::string("ngtcp2 connection: ") + ngtcp2_strerror(rv));
  // A server keeps alive only connections that carry a session (see
  // UpdateKeepAlive); a client as long as it lives.
  if (!server) {
    ngtcp2_conn_set_keep_alive_timeout(conn_,
                                       static_cast<ngtcp2_duration>(opts.keep_alive.count()));
  } else {
    session_deadline_ =
        ep_.Now() + static_cast<ngtcp2_tstamp>(opts.session_deadline.count());
  }
  ep_.AddCid(scid, this);
  cids_.push_back(scid);
  Heard(settings.initial_ts);
  return InitTls();
}

Status Connection::InitTls() {
  const bool server = role_ == Role::kServer;
  unsigned flags = server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA
                          : GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA;
  if (int rv = gnutls_init(&tls_, flags); rv != 0) {
    return Fail(std::string("gnutls_init: ") + gnutls_strerror(rv));
  }
  // Parsed once per loop, not once per handshake.
  if (int rv = gnutls_priority_set(tls_, ep_.priority()); rv != 0) {
    return Fail(std::string("gnutls priority: ") + gnutls_strerror(rv));
  }
  int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
                  : ngtcp2_crypto_gnutls_configure_client_session(tls_);
  if (rv != 0) return Fail("ngtcp2 gnutls session setup failed");
  // The crypto helpers find the connection through this reference, which
  // must be the session's pointer.
  conn_ref_.get_conn = CbGetConn;
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &conn_ref_);
  if (int rc = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, ep_.credentials()); rc != 0) {
    return Fail(std::string("gnutls credentials: ") + gnutls_strerror(rc));
  }
  static const char kAlpn[] = "h3";
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn)), 2};
  gnutls_alpn_set_protocols(tls_, &alpn, 1,
                            GNUTLS_ALPN_MANDATORY | (server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0));
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return {};
}

int Connection::OnCertificate(gnutls_pcert_st** certs, unsigned* ncerts, gnutls_privkey_t* key) {
  if (!cert_) {
    const auto& source = ep_.config().options.certificate;
    if (!source) return -1;
    auto cert = source();
    if (!cert) {
      log::Error("TLS certificate unavailable", {{"error", cert.error()}});
      return -1;
    }
    cert_ = std::move(*cert);  // kept for as long as this TLS session lives
  }
  *certs = cert_->pcert();
  *ncerts = cert_->pcert_length();
  *key = cert_->privkey();
  return 0;
}

int Connection::OnNewConnectionId(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen) {
  cid->datalen = cidlen;
  gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen);
  ep_.ResetToken(*cid, token);
  ep_.AddCid(*cid, this);
  cids_.push_back(*cid);
  return 0;
}

int Connection::OnRemoveConnectionId(const ngtcp2_cid* cid) {
  ep_.RemoveCid(*cid);
  std::erase_if(cids_, [&](const ngtcp2_cid& c) { return ngtcp2_cid_eq(&c, cid); });
  return 0;
}

// --- packets and timers ---

void Connection::OnPacket(const ngtcp2_path& path, std::span<const std::uint8_t> data) {
  if (dead_) return;
  if (closing_) {
    // RFC 9000 §10.2.1: answer packets in the closing period with the
    // close, at a falling rate (the 1st, 2nd, 4th, 8th... packet), so a
    // peer that keeps sending cannot make us send as much back.
    ++closing_packets_;
    if (!close_packet_.empty() && (closing_packets_ & (closing_packets_ - 1)) == 0) {
      ep_.Send(close_packet_, *ngtcp2_conn_get_path(conn_));
    }
    return;
  }
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp now = ep_.Now();
  t_authenticated = false;
  // The path the datagram really came on: ngtcp2 notices a client whose
  // address changed (RFC 9000 §9) and validates the new path.
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data.data(), data.size(), now);
  if (rv == 0) {
    if (t_authenticated) Heard(now);
    if (close_pending_) SendClosePacket();
    return;
  }
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      // The peer closed the connection (RFC 9000 §10.2.2).
      const ngtcp2_ccerr& peer = *ngtcp2_conn_get_ccerr(conn_);
      std::string reason(reinterpret_cast<const char*>(peer.reason), peer.reasonlen);
      const bool app = peer.type == NGTCP2_CCERR_TYPE_APPLICATION;
      std::string text = std::string("connection closed by the peer with ") +
                         (app ? "code " : "transport error ") + Hex(peer.error_code);
      if (!reason.empty()) text += ": " + reason;
      // Only an application close is the peer ending things on purpose; a
      // transport close, NO_ERROR included, is the transport giving up.
      failure_ = Error(text, app ? ErrorCode::kPeerClosedConnection : ErrorCode::kOther);
      FailEverything(*failure_);
      closing_ = true;
      closing_until_ = ep_.Now() + 3 * ngtcp2_conn_get_pto(conn_);
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
      failure_ = Error("connection dropped");
      dead_ = true;
      return;
    case NGTCP2_ERR_CRYPTO:
      if (!close_pending_) {
        ngtcp2_ccerr_set_tls_alert(
            &close_error_, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
        failure_ = Error("TLS handshake failed");
      }
      break;
    default:
      if (!close_pending_) {
        ngtcp2_ccerr_set_liberr(&close_error_, rv, nullptr, 0);
        failure_ = Error(std::string("connection failed: ") + ngtcp2_strerror(rv));
      }
      break;
  }
  SendClosePacket();
}

void Connection::OnTimer() {
  if (dead_) return;
  const ngtcp2_tstamp now = ep_.Now();
  if (closing_) {
    if (now >= closing_until_) dead_ = true;
    return;
  }
  if (grace_until_ != 0 && now >= grace_until_) {
    grace_until_ = 0;
    if (sessions_.empty()) {
      CloseWithApplicationError(kH3NoError, "");
      return;
    }
  }
  ExpireRequestHeaders(now);
  if (session_deadline_ != 0 && now >= session_deadline_) {
    // A connection that never got a session holds a slot of the table for
    // nothing; its client may answer PINGs forever.
    session_deadline_ = 0;
    if (sessions_.empty()) {
      failure_ = Error("no session in time", ErrorCode::kTimeout);
      CloseWithApplicationError(kH3NoError, "");
      return;
    }
  }
  if (now >= IdleDeadline()) {
    // Silent, as ngtcp2's own idle close is (RFC 9000 §10.1).
    failure_ = Error("idle timeout", ErrorCode::kTimeout);
    FailEverything(*failure_);
    dead_ = true;
    return;
  }
  if (ngtcp2_conn_get_expiry(conn_) > now) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    failure_ = Error("idle timeout", ErrorCode::kTimeout);
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    failure_ = Error("handshake timeout", ErrorCode::kTimeout);
  } else {
    ngtcp2_ccerr_set_liberr(&close_error_, rv, nullptr, 0);
    failure_ = Error(std::string("connection failed: ") + ngtcp2_strerror(rv));
    SendClosePacket();
    return;
  }
  // Idle and handshake timeouts end the connection silently (RFC 9000 §10.1).
  FailEverything(*failure_);
  dead_ = true;
}

ngtcp2_tstamp Connection::Deadline() const {
  if (dead_) return 0;
  if (closing_) return closing_until_;
  ngtcp2_tstamp t = std::min(ngtcp2_conn_get_expiry(conn_), IdleDeadline());
  if (grace_until_ != 0) t = std::min(t, grace_until_);
  if (session_deadline_ != 0) t = std::min(t, session_deadline_);
  if (!header_deadlines_.empty()) t = std::min(t, header_deadlines_.front().first);
  return t;
}

void Connection::Flush() {
  WakeReaders();
  if (dead_ || closing_) return;
  if (close_pending_) {
    SendClosePacket();
    return;
  }
  const ngtcp2_tstamp now = ep_.Now();
  ProbeStoppedStreams(now);
  WriteStreams(now);
  NoteUnanswered(now);
}

// --- the peer's answers ---

void Connection::Heard(ngtcp2_tstamp now) {
  last_heard_ = now;
  unanswered_since_ = 0;
  peer_clock_->heard.store(now);
  peer_clock_->unanswered_since.store(0);
}

// Packets in flight are those the peer must acknowledge (RFC 9002 §2): once
// some are out, the peer owes an answer from now on. It stays owed until a
// packet of the peer's arrives, whatever the loss recovery makes of them.
void Connection::NoteUnanswered(ngtcp2_tstamp now) {
  if (unanswered_since_ != 0 || dead_ || closing_) return;
  ngtcp2_conn_info info;
  ngtcp2_conn_get_conn_info(conn_, &info);
  if (info.bytes_in_flight == 0) return;
  unanswered_since_ = now;
  peer_clock_->unanswered_since.store(now);
}

ngtcp2_tstamp Connection::IdleDeadline() const {
  const auto idle = static_cast<ngtcp2_tstamp>(ep_.config().options.idle_timeout.count());
  return last_heard_ + std::max(idle, 3 * ngtcp2_conn_get_pto(conn_));
}

void Connection::ProbePeer() {
  if (dead_ || closing_ || unanswered_since_ != 0) return;
  StreamEntry* control = FindStream(control_id_);
  if (control == nullptr) return;
  // A reserved frame type (0x1f * N + 0x21), which the peer must ignore;
  // what matters is that the packet carrying it is acknowledged.
  QueueFrame(*control, 0x21, {});
}

// The peer's new address has answered our challenge (RFC 9000 §9.3). A
// server sees the peer move; a client only ever validates paths it chose.
int Connection::OnPathValidation(const ngtcp2_path& path, ngtcp2_path_validation_result result) {
  if (result != NGTCP2_PATH_VALIDATION_RESULT_SUCCESS || role_ != Role::kServer) return 0;
  if (path.remote.addrlen == remote_.len &&
      std::memcmp(path.remote.addr, remote_.sa(), remote_.len) == 0) {
    return 0;
  }
  std::memcpy(&remote_.storage, path.remote.addr, path.remote.addrlen);
  remote_.len = path.remote.addrlen;
  remote_text_ = FormatAddress(remote_.sa());
  std::vector<std::function<void(const std::string&)>> watchers;
  for (auto& [id, session] : sessions_) {
    std::lock_guard lock(session->mu);
    if (session->events && session->events->on_path_changed) {
      watchers.push_back(session->events->on_path_changed);
    }
  }
  for (auto& changed : watchers) RunCallback([&] { changed(remote_text_); });
  return 0;
}

void Connection::WakeReaders() {
  // Taken out first: a callback may lead to more wakes, for the next pass.
  std::vector<std::shared_ptr<StreamState>> wake = std::exchange(wake_, {});
  for (auto& st : wake) {
    std::function<void()> readable, writable;
    {
      std::lock_guard lock(st->mu);
      st->wake_pending = false;
      st->cv.notify_all();
      if (st->want_read && st->ReadableOrDoneLocked()) {
        st->want_read = false;
        readable = st->ready.on_readable;
      }
      if (st->want_write.load() && (st->write_error || st->WriterMayGo())) {
        st->want_write.store(false);
        writable = st->ready.on_writable;
      }
    }
    if (readable) RunCallback(readable);
    if (writable) RunCallback(writable);
  }
  // The storage is kept for the next pass unless a callback refilled it.
  if (wake_.empty()) {
    wake.clear();
    wake_.swap(wake);
  }
}

void Connection::QueueWakeLocked(const std::shared_ptr<StreamState>& st) {
  if (st->wake_pending || !st->WantsWakeLocked()) return;
  st->wake_pending = true;
  wake_.push_back(st);
}

// --- streams and flow control ---

Connection::StreamEntry& Connection::AddStream(std::int64_t stream_id) {
  StreamEntry& s = streams_[stream_id];
  if (!s.st)
    s.st = std::make_shared<StreamState>(stream_id, ep_.config().options.stream_send_buffer);
  return s;
}

Connection::StreamEntry* Connection::FindStream(std::int64_t stream_id) {
  auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : &it->second;
}

int Connection::OnHandshakeCompleted() {
  if (role_ == Role::kServer) ep_.HandshakeDone(*this);
  if (auto s = OpenControlStreams(); !s) {
    return ConnectionError(kH3InternalError, s.error().text());
  }
  return 0;
}

int Connection::OnStreamOpen(std::int64_t stream_id) {
  AddStream(stream_id).opened = true;
  if (role_ == Role::kServer && IsBidi(stream_id)) {
    // A request's headers are due within the timeout; a WebTransport
    // stream (known by its first bytes) is no request and is let be.
    const auto timeout = ep_.config().options.request_header_timeout.count();
    header_deadlines_.emplace_back(ep_.Now() + static_cast<ngtcp2_tstamp>(timeout), stream_id);
  }
  return 0;
}

int Connection::OnStreamData(std::uint32_t flags, std::int64_t stream_id,
                             std::span<const std::uint8_t> data) {
  const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
  StreamEntry& s = AddStream(stream_id);
  return OnPeerStreamBytes(stream_id, s, data, fin);
}

void Connection::Consume(ngtcp2_conn* conn, std::int64_t stream_id, std::size_t n) {
  if (n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(conn, stream_id, n);
  ngtcp2_conn_extend_max_offset(conn, n);
}

void Connection::ReleaseConnectionCredit(StreamState& st) {
  std::size_t n = 0;
  {
    std::lock_guard lock(st.mu);
    n = st.Readable() + st.unreported;
    st.rbuf.clear();
    st.rpos = 0;
    st.unreported = 0;
  }
  if (n > 0) ngtcp2_conn_extend_max_offset(conn_, n);
}

void Connection::Credit(StreamState& st) {
  std::uint64_t n = 0;
  {
    std::lock_guard lock(st.mu);
    n = st.unreported;
    st.unreported = 0;
    st.credit_queued = false;
  }
  // The stream may have closed since these bytes arrived (a peer's
  // unidirectional stream closes as soon as its FIN is in), but they still
  // count against the connection's window until given back. ngtcp2 ignores
  // the stream-level part for a stream it no longer has.
  Consume(conn_, st.id, n);
}

int Connection::OnStreamReset(std::int64_t stream_id, std::uint64_t app_error_code) {
  StreamEntry* s = FindStream(stream_id);
  if (s == nullptr) return 0;
  switch (s->kind) {
    case Kind::kWebTransport: {
      Error e = StreamAbortError("stream reset", app_error_code);
      {
        std::lock_guard lock(s->st->mu);
        if (!s->st->read_error) s->st->read_error = e;
        s->st->cv.notify_all();
        QueueWakeLocked(s->st);
      }
      ReleaseConnectionCredit(*s->st);
      return 0;
    }
    case Kind::kSession:
      if (s->session)
        EndSession(s->session, Error("session reset by the peer", ErrorCode::kPeerClosedSession));
      return 0;
    case Kind::kControl:
    case Kind::kQpackEncoder:
      return ConnectionError(kH3ClosedCriticalStream, "critical stream reset");
    default:
      if (s->on_response) {
        auto cb = std::move(s->on_response);
        s->on_response = nullptr;
        cb(Fail("request reset by the peer with code " + Hex(app_error_code)));
      }
      return 0;
  }
}

int Connection::OnStreamClose(std::uint32_t flags, std::int64_t stream_id,
                              std::uint64_t app_error_code) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) return 0;
  StreamEntry& s = it->second;
  if (s.opened) {
    // ngtcp2 leaves the peer's stream limit to us (RFC 9000 §4.6): each
    // stream the peer opened makes room for one more once it is closed and,
    // for a session's stream, once its reader is done with it too.
    bool owed = false;
    if (s.kind == Kind::kWebTransport && s.st) {
      std::lock_guard lock(s.st->mu);
      owed = s.st->app_reading;
      s.st->slot_owed = owed;
    }
    if (!owed) ReturnStreamCredit(stream_id);
  }
  if (s.kind == Kind::kWebTransport && s.st) {
    std::lock_guard lock(s.st->mu);
    StreamState& st = *s.st;
    const bool coded = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0;
    const bool local_bidi = IsBidi(stream_id) || ngtcp2_conn_is_local_stream(conn_, stream_id);
    if (!st.write_error && local_bidi && !s.send.AllAcked()) {
      // ngtcp2 answers a peer's STOP_SENDING by resetting the stream itself;
      // its code shows only here.
      st.write_error =
          coded ? StreamAbortError("stream stopped", app_error_code) : Error("stream closed");
    }
    if (!st.read_error && !st.rfin) st.read_error = Error("stream closed");
    st.closed = true;
    st.pending.clear();
    st.unacked = 0;
    st.cv.notify_all();
    QueueWakeLocked(s.st);
  }
  if (s.kind == Kind::kSession && s.session) {
    EndSession(s.session, Error("session closed by the peer", ErrorCode::kPeerClosedSession));
  }
  if (s.on_response) {
    auto cb = std::move(s.on_response);
    s.on_response = nullptr;
    cb(Fail("request stream closed without a response"));
  }
  writable_set_.erase(stream_id);
  writable_.remove(stream_id);
  if (s.opened && IsBidi(stream_id)) HeadersSettled(stream_id);
  if (s.held) {
    // Gone before the client's SETTINGS came: what it held goes back to the
    // connection's window.
    std::erase(held_requests_, stream_id);
    Consume(conn_, stream_id, s.held->later.size());
  }
  streams_.erase(stream_id);
  return 0;
}

int Connection::CallbackThrew() noexcept {
  LogCallbackException();
  try {
    return ConnectionError(kH3InternalError, "internal error");
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

void Connection::LogCallbackException() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    try {
      log::Error("WebTransport callback threw", {{"error", std::string_view(e.what())}});
    } catch (...) {
    }
  } catch (...) {
    try {
      log::Error("WebTransport callback threw", {{"error", "unknown exception"}});
    } catch (...) {
    }
  }
}

int Connection::OnExtendMaxLocalStreams() {
  auto waiters = std::exchange(stream_waiters_, {});
  for (auto& w : waiters) {
    if (!w()) stream_waiters_.push_back(std::move(w));
  }
  return 0;
}

void Connection::ReturnStreamCredit(std::int64_t stream_id) {
  if (IsBidi(stream_id)) {
    ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  } else {
    ngtcp2_conn_extend_max_streams_uni(conn_, 1);
  }
}

std::string FormatAddress(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  std::uint16_t port = 0;
  std::string out;
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
      out.append(host);
    } else {
      inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
      out.append("[").append(host).append("]");
    }
  } else {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    out.append(host);
  }
  out.append(":").append(std::to_string(port));
  return out;
}

}  // namespace lunvo::webtransport::h3
