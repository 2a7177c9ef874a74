#include "quic_connection.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>

#include "quic_endpoint.h"
#include "log.h"

namespace lunvo::h3 {

namespace {

constexpr std::size_t kScidLen = 18;
constexpr std::uint64_t kStreamWindow = 1 << 20;
constexpr std::uint64_t kConnectionWindow = 8 << 20;
constexpr std::uint64_t kMaxStreamWindow = 6 << 20;
constexpr std::uint64_t kMaxConnectionWindow = 24 << 20;
constexpr std::size_t kMaxControlFrame = 4096;
constexpr std::uint64_t kQpackEncoderStreamError = 0x201;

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
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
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
  return cb;
}

ngtcp2_cid RandomCid() {
  ngtcp2_cid cid{};
  cid.datalen = kScidLen;
  gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, cid.datalen);
  return cid;
}

bool IsBidi(std::int64_t id) { return (id & 0x2) == 0; }

std::string Hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// What a peer's RESET_STREAM or STOP_SENDING with this code means for the
// reader or writer of the stream.
Error StreamAbortError(std::string_view what, std::uint64_t h3_code) {
  // Chromium resets every stream of a session it ends with H3_CONNECT_ERROR
  // (draft-02 §5), so that code reports the end of the session.
  if (h3_code == kH3ConnectError) {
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
  const WtServerOptions& opts = ep_.config().options;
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
  // The path the datagram really came on: ngtcp2 notices a client whose
  // address changed (RFC 9000 §9) and validates the new path.
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data.data(), data.size(), ep_.Now());
  if (rv == 0) {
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

bool Connection::Drained() const {
  if (dead_ || closing_) return true;
  // A session that ended keeps its CONNECT stream until both sides have
  // finished it; one that is still open has nothing on its way.
  return std::none_of(streams_.begin(), streams_.end(), [this](const auto& kv) {
    return kv.second.kind == Kind::kSession && !sessions_.contains(kv.first);
  });
}

ngtcp2_tstamp Connection::Deadline() const {
  if (dead_) return 0;
  if (closing_) return closing_until_;
  ngtcp2_tstamp t = ngtcp2_conn_get_expiry(conn_);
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

// ngtcp2 answers a peer's STOP_SENDING by resetting the stream on its own and
// has no callback for it; the only sign is that writing to the stream fails.
// A writer that waits for room, whether for acknowledgements that will never
// come or for a window the peer will never open, would wait until the
// session ends; so every pass asks ngtcp2 about each waiting writer's stream
// with a write into no room at all, which fails at once for a stopped stream
// and otherwise writes nothing (nothing goes on the wire either way).
void Connection::ProbeStoppedStreams(ngtcp2_tstamp ts) {
  for (auto& [id, s] : streams_) {
    if (s.kind != Kind::kWebTransport || !s.st || s.acked >= s.written) continue;
    if (s.st->writers_waiting.load() == 0 && !s.st->want_write.load()) continue;
    ngtcp2_pkt_info pi;
    std::uint8_t none = 0;
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, nullptr, &pi, &none, 0, &ndatalen,
                                               NGTCP2_WRITE_STREAM_FLAG_NONE, id, nullptr, 0, ts);
    if (n != NGTCP2_ERR_STREAM_SHUT_WR) continue;
    std::lock_guard lock(s.st->mu);
    if (!s.st->write_error) s.st->write_error = Error("stream stopped by the peer");
    s.st->cv.notify_all();
    QueueWakeLocked(s.st);
  }
}

void Connection::SendClosePacket() {
  if (closing_ || dead_) return;
  closing_ = true;
  close_pending_ = false;
  FailEverything(failure_.value_or(Error("connection closed", ErrorCode::kClosed)));
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  const ngtcp2_tstamp now = ep_.Now();
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(),
                                                      &close_error_, now);
  if (n > 0) {
    close_packet_.assign(buf.begin(), buf.begin() + n);
    ep_.Send(close_packet_, ps.path);
  }
  closing_until_ = now + 3 * ngtcp2_conn_get_pto(conn_);
}

void Connection::Shutdown(const Error& why) {
  if (closing_ || dead_) {
    dead_ = true;
    return;
  }
  failure_ = why;
  if (had_sessions_ && sessions_.empty() && Drained()) {
    // Every session here has ended and the peer has read how: it owes
    // nothing and learns nothing more from a CONNECTION_CLOSE. A browser
    // that gets one just after the session's close may report the session
    // as lost instead of closed, so the connection is let go silently and
    // the peer's idle timeout ends it (RFC 9000 §10.1).
    FailEverything(why);
    dead_ = true;
    return;
  }
  ngtcp2_ccerr_set_application_error(&close_error_, kH3NoError, nullptr, 0);
  SendClosePacket();
  dead_ = true;
}

void Connection::CloseWithApplicationError(std::uint64_t code, std::string_view reason) {
  if (closing_ || dead_) return;
  close_reason_ = reason;
  ngtcp2_ccerr_set_application_error(
      &close_error_, code, reinterpret_cast<const std::uint8_t*>(close_reason_.data()),
      close_reason_.size());
  if (!failure_) failure_ = Error("connection closed", ErrorCode::kClosed);
  SendClosePacket();
}

void Connection::CloseWithTransportError(std::uint64_t code, std::string_view reason) {
  if (closing_ || dead_) return;
  close_reason_ = reason;
  ngtcp2_ccerr_set_transport_error(
      &close_error_, code, reinterpret_cast<const std::uint8_t*>(close_reason_.data()),
      close_reason_.size());
  if (!failure_) failure_ = Error("connection closed", ErrorCode::kClosed);
  SendClosePacket();
}

int Connection::ConnectionError(std::uint64_t h3_code, std::string_view text) {
  if (!close_pending_ && !closing_) {
    close_pending_ = true;
    ngtcp2_ccerr_set_application_error(&close_error_, h3_code, nullptr, 0);
    failure_ = Error("connection closed: " + std::string(text));
    log::Debug("HTTP/3 connection error", {{"remote", remote_text_}, {"error", *failure_}});
  }
  return NGTCP2_ERR_CALLBACK_FAILURE;
}

// --- sending ---

bool Connection::WriteStreams(ngtcp2_tstamp ts) {
  // Datagrams wait for the socket: adding more would only lose them.
  if (ep_.Blocked()) {
    ep_.WaitForSocket(*this);
    return true;
  }
  const std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const std::size_t max_pkts =
      std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / max_udp, 1, 64);
  // Packets of one size go out together as one GSO batch (the last one of a
  // batch may be shorter), which saves a system call per packet. The buffer
  // is the loop's, shared by every connection: the batch leaves (or is
  // copied to wait for the socket) before this returns.
  std::uint8_t* const tx = ep_.TxBuffer(max_udp * max_pkts);
  std::size_t batch = 0;  // bytes of the batch at the front of tx
  std::size_t segment = 0;
  // Packets go out on the path ngtcp2 wrote them for (a path being
  // validated gets its probes), one batch per path.
  ngtcp2_path_storage batch_path;
  ngtcp2_path_storage_zero(&batch_path);
  bool blocked = false;
  auto send_batch = [&] {
    if (batch > 0 && !ep_.Send({tx, batch}, batch_path.path, segment)) blocked = true;
    batch = 0;
    segment = 0;
  };
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  std::size_t pkts = 0;
  for (;;) {
    std::uint8_t* const out = tx + batch;
    std::int64_t sid = -1;
    std::array<ngtcp2_vec, 16> vec;
    std::size_t nvec = 0;
    bool fin = false;
    Stream* s = nullptr;
    while (!writable_.empty()) {
      sid = writable_.front();
      s = FindStream(sid);
      if (s != nullptr) {
        const bool has_data = s->sent < s->written;
        if (has_data && ngtcp2_conn_get_max_data_left(conn_) == 0) {
          // Connection-level blocked: wait for MAX_DATA, keep the stream listed.
          sid = -1;
          s = nullptr;
          break;
        }
        // From the first chunk with unsent bytes: the cost of a frame does
        // not grow with what is in flight.
        std::uint64_t off = s->send_offset;
        for (std::size_t i = s->send_index; i < s->inflight.size() && nvec < vec.size(); ++i) {
          const auto& chunk = s->inflight[i];
          const std::uint64_t skip = s->sent > off ? s->sent - off : 0;
          if (skip < chunk.size()) {
            vec[nvec++] = ngtcp2_vec{const_cast<std::uint8_t*>(chunk.data()) + skip,
                                     static_cast<std::size_t>(chunk.size() - skip)};
          }
          off += chunk.size();
        }
        fin = s->fin && !s->fin_sent && off == s->written;
        if (nvec > 0 || fin) break;
      }
      writable_.pop_front();
      writable_set_.erase(sid);
      sid = -1;
      s = nullptr;
    }
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, out, max_udp, &ndatalen,
                                                    flags, sid, vec.data(), nvec, ts);
    auto account = [&] {
      if (sid < 0 || ndatalen < 0) return;
      // The stream's entry may have gone while ngtcp2 wrote (a close).
      s = FindStream(sid);
      if (s == nullptr) {
        writable_.pop_front();
        writable_set_.erase(sid);
        return;
      }
      s->sent += static_cast<std::uint64_t>(ndatalen);
      while (s->send_index < s->inflight.size() &&
             s->send_offset + s->inflight[s->send_index].size() <= s->sent) {
        s->send_offset += s->inflight[s->send_index].size();
        ++s->send_index;
      }
      if (fin && s->sent == s->written) s->fin_sent = true;
      // Round robin: a stream that wrote goes to the back of the line.
      writable_.pop_front();
      if (s->sent < s->written || (s->fin && !s->fin_sent)) {
        writable_.push_back(sid);
      } else {
        writable_set_.erase(sid);
      }
    };
    if (nwrite < 0) {
      s = FindStream(sid);
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR && s != nullptr) {
        std::lock_guard lock(s->st->mu);
        if (!s->st->write_error) s->st->write_error = Error("stream stopped by the peer");
        s->st->cv.notify_all();
        QueueWakeLocked(s->st);
      }
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
          nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // Re-listed by extend_max_stream_data when the peer gives credit.
        writable_.pop_front();
        writable_set_.erase(sid);
        continue;
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        account();
        continue;
      }
      ngtcp2_ccerr_set_liberr(
          &close_error_, static_cast<int>(nwrite), nullptr, 0);
      failure_ =
          Error(std::string("connection failed: ") + ngtcp2_strerror(static_cast<int>(nwrite)));
      send_batch();
      SendClosePacket();
      return false;
    }
    account();
    if (nwrite == 0) break;
    const auto n = static_cast<std::size_t>(nwrite);
    if (batch > 0 && (n > segment || !ngtcp2_path_eq(&batch_path.path, &ps.path))) {
      // Longer than the batch's segments, or for another path: it starts a
      // batch of its own.
      const std::size_t before = batch;
      send_batch();
      std::memmove(tx, tx + before, n);
    }
    if (batch == 0) ngtcp2_path_copy(&batch_path.path, &ps.path);
    if (segment == 0) segment = n;
    batch += n;
    ++pkts;
    if (n < segment || pkts >= max_pkts) send_batch();
    if (pkts >= max_pkts || blocked) break;
  }
  send_batch();
  if (blocked) ep_.WaitForSocket(*this);
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  return true;
}

void Connection::MarkWritable(std::int64_t stream_id) {
  if (streams_.count(stream_id) == 0) return;
  if (writable_set_.insert(stream_id).second) writable_.push_back(stream_id);
}

int Connection::OnAcked(std::int64_t stream_id, std::uint64_t offset, std::uint64_t datalen) {
  Stream* s = FindStream(stream_id);
  if (s == nullptr || !s->st) return 0;
  const std::uint64_t acked = std::max(s->acked, offset + datalen);
  const std::uint64_t newly = acked - s->acked;
  s->acked = acked;
  while (!s->inflight.empty() && s->inflight_offset + s->inflight.front().size() <= s->acked) {
    s->inflight_offset += s->inflight.front().size();
    s->inflight.pop_front();
    // An acknowledged chunk was sent, so it came before the send cursor.
    if (s->send_index > 0) --s->send_index;
  }
  StreamState& st = *s->st;
  st.unacked -= std::min(newly, st.unacked.load());
  if ((st.writers_waiting.load() > 0 || st.want_write.load()) && st.WriterMayGo()) {
    std::lock_guard lock(st.mu);
    st.cv.notify_all();
    QueueWakeLocked(s->st);
  }
  return 0;
}

void Connection::TakePending(std::int64_t stream_id) {
  Stream* s = FindStream(stream_id);
  if (s == nullptr) return;
  {
    std::lock_guard lock(s->st->mu);
    s->st->write_queued = false;
    if (s->st->write_error) {
      // Queued just before the stream failed or its session was closed by
      // us: nothing may follow that on the wire, neither data nor FIN.
      s->st->pending.clear();
      return;
    }
    for (auto& chunk : s->st->pending) {
      s->written += chunk.size();
      s->inflight.push_back(std::move(chunk));
    }
    s->st->pending.clear();
    if (s->st->fin) s->fin = true;
  }
  MarkWritable(stream_id);
}

int Connection::OnExtendMaxStreamData(std::int64_t stream_id) {
  MarkWritable(stream_id);
  return 0;
}

void Connection::Queue(Stream& s, std::span<const std::uint8_t> bytes, bool fin) {
  if (!bytes.empty()) {
    s.inflight.emplace_back(bytes.begin(), bytes.end());
    s.written += bytes.size();
    s.st->unacked += bytes.size();
  }
  if (fin) s.fin = true;
  MarkWritable(s.st->id);
}

void Connection::QueueFrame(Stream& s, std::uint64_t type, std::span<const std::uint8_t> payload,
                            bool fin) {
  std::vector<std::uint8_t> out;
  AppendFrameHeader(out, type, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  Queue(s, out, fin);
}

// --- streams ---

Connection::Stream& Connection::AddStream(std::int64_t stream_id) {
  Stream& s = streams_[stream_id];
  if (!s.st)
    s.st = std::make_shared<StreamState>(stream_id, ep_.config().options.stream_send_buffer);
  return s;
}

Connection::Stream* Connection::FindStream(std::int64_t stream_id) {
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

Status Connection::OpenControlStreams() {
  if (control_opened_) return {};
  control_opened_ = true;
  auto enc = QpackEncoder::Create();
  if (!enc) return Fail(enc.error());
  auto dec = QpackDecoder::Create();
  if (!dec) return Fail(dec.error());
  qpack_enc_.emplace(std::move(*enc));
  qpack_dec_.emplace(std::move(*dec));

  // RFC 9114 §6.2.1: the control stream starts with SETTINGS.
  std::vector<std::uint8_t> settings;
  auto put = [&](std::uint64_t id, std::uint64_t v) {
    AppendVarint(settings, id);
    AppendVarint(settings, v);
  };
  put(kSettingQpackMaxTableCapacity, 0);
  put(kSettingQpackBlockedStreams, 0);
  if (role_ == Role::kServer || ep_.config().announce_webtransport) {
    put(kSettingH3Datagram, 1);
    put(kSettingWebTransportDraft02, 1);
  }
  if (role_ == Role::kServer) {
    put(kSettingMaxFieldSectionSize, ep_.config().options.max_request_header_bytes);
    put(kSettingEnableConnectProtocol, 1);
  }
  for (const auto& [id, v] : ep_.config().extra_settings) put(id, v);

  const std::array<std::uint64_t, 3> types{kStreamControl, kStreamQpackEncoder,
                                           kStreamQpackDecoder};
  for (std::uint64_t type : types) {
    std::int64_t id = -1;
    if (int rv = ngtcp2_conn_open_uni_stream(conn_, &id, nullptr); rv != 0) {
      return Fail(std::string("open control stream: ") + ngtcp2_strerror(rv));
    }
    Stream& s = AddStream(id);
    s.kind = Kind::kDrain;
    std::vector<std::uint8_t> bytes;
    AppendVarint(bytes, type);
    if (type == kStreamControl) {
      control_id_ = id;
      AppendFrameHeader(bytes, kFrameSettings, settings.size());
      bytes.insert(bytes.end(), settings.begin(), settings.end());
    }
    Queue(s, bytes);
  }
  return {};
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

void Connection::HeadersSettled(std::int64_t stream_id) {
  std::erase_if(header_deadlines_, [&](const auto& due) { return due.second == stream_id; });
}

void Connection::ExpireRequestHeaders(ngtcp2_tstamp now) {
  std::size_t due = 0;
  while (due < header_deadlines_.size() && header_deadlines_[due].first <= now) ++due;
  if (due == 0) return;
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < due; ++i) ids.push_back(header_deadlines_[i].second);
  header_deadlines_.erase(header_deadlines_.begin(),
                          header_deadlines_.begin() + static_cast<std::ptrdiff_t>(due));
  for (std::int64_t id : ids) {
    Stream* s = FindStream(id);
    if (s == nullptr) continue;
    if (s->kind == Kind::kPending || (s->kind == Kind::kRequest && !s->headers_seen)) {
      AbandonRequest(id, *s);
    }
  }
}

int Connection::OnStreamData(std::uint32_t flags, std::int64_t stream_id,
                             std::span<const std::uint8_t> data) {
  const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
  Stream& s = AddStream(stream_id);
  return OnPeerStreamBytes(stream_id, s, data, fin);
}

void Connection::Consume(ngtcp2_conn* conn, std::int64_t stream_id, std::size_t n) {
  if (n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(conn, stream_id, n);
  ngtcp2_conn_extend_max_offset(conn, n);
}

int Connection::OnPeerStreamBytes(std::int64_t stream_id, Stream& s,
                                  std::span<const std::uint8_t> data, bool fin) {
  switch (s.kind) {
    case Kind::kPending: {
      // Preamble bytes are credited once the stream's kind is known; a
      // preamble is a few bytes, far below any window.
      s.preamble.insert(s.preamble.end(), data.begin(), data.end());
      const bool bidi = IsBidi(stream_id);
      auto p = ParsePreamble(s.preamble, bidi);
      if (!p) {
        if (fin && bidi && role_ == Role::kServer) {
          AbandonRequest(stream_id, s);  // a request stream cut short
        } else if (fin) {
          s.kind = Kind::kDrain;
          Consume(conn_, stream_id, s.preamble.size());
        }
        return 0;
      }
      std::vector<std::uint8_t> all = std::move(s.preamble);
      s.preamble.clear();
      std::span<const std::uint8_t> rest = std::span<const std::uint8_t>(all).subspan(p->length);
      Consume(conn_, stream_id, p->length);
      switch (p->kind) {
        case StreamKind::kRequest:
          if (role_ != Role::kServer) {
            return ConnectionError(kH3StreamCreationError, "server opened a request stream");
          }
          next_request_id_ = std::max(next_request_id_, stream_id + 4);
          if (goaway_sent_ && stream_id >= goaway_id_) {
            // RFC 9114 §5.2: past our GOAWAY; the client may retry elsewhere.
            ngtcp2_conn_shutdown_stream(conn_, 0, stream_id, kH3RequestRejected);
            s.kind = Kind::kDrain;
            return OnPeerStreamBytes(stream_id, s, rest, fin);
          }
          s.kind = Kind::kRequest;
          s.frames = std::make_unique<FrameParser>(ep_.config().options.max_request_header_bytes);
          return OnRequestBytes(stream_id, s, rest, fin);
        case StreamKind::kWebTransport:
          // Attached to its session, or refused and drained: either way the
          // rest of this chunk goes where the stream's kind now says.
          if (bidi) HeadersSettled(stream_id);
          AttachWebTransportStream(stream_id, s, p->session_id, bidi);
          return OnPeerStreamBytes(stream_id, s, rest, fin);
        case StreamKind::kControl:
          // RFC 9114 §6.2.1: one control stream per peer.
          if (peer_control_id_ >= 0) {
            return ConnectionError(kH3StreamCreationError, "second control stream");
          }
          peer_control_id_ = stream_id;
          s.kind = Kind::kControl;
          s.frames = std::make_unique<FrameParser>(kMaxControlFrame);
          Consume(conn_, stream_id, rest.size());
          return OnControlBytes(s, rest, fin);
        case StreamKind::kQpackEncoder:
        case StreamKind::kQpackDecoder: {
          // RFC 9204 §4.2: one stream of each type per peer.
          std::int64_t& seen = p->kind == StreamKind::kQpackEncoder ? peer_qpack_encoder_id_
                                                                    : peer_qpack_decoder_id_;
          if (seen >= 0) return ConnectionError(kH3StreamCreationError, "second QPACK stream");
          seen = stream_id;
          s.kind = p->kind == StreamKind::kQpackEncoder ? Kind::kQpackEncoder : Kind::kDrain;
          return OnPeerStreamBytes(stream_id, s, rest, fin);
        }
        case StreamKind::kPush:
          // RFC 9114 §6.2.2: only servers push.
          if (role_ == Role::kServer) {
            return ConnectionError(kH3StreamCreationError, "push stream from a client");
          }
          [[fallthrough]];
        default:
          // RFC 9114 §6.2: unknown stream types are aborted, not errors.
          s.kind = Kind::kDrain;
          Consume(conn_, stream_id, rest.size());
          if (p->kind == StreamKind::kUnknown) {
            ngtcp2_conn_shutdown_stream_read(conn_, 0, stream_id, kH3StreamCreationError);
          }
          return 0;
      }
    }
    case Kind::kRequest:
    case Kind::kSession:
      return OnRequestBytes(stream_id, s, data, fin);
    case Kind::kWebTransport:
      OnWebTransportBytes(s, data, fin);
      return 0;
    case Kind::kControl:
      Consume(conn_, stream_id, data.size());
      return OnControlBytes(s, data, fin);
    case Kind::kQpackEncoder:
      Consume(conn_, stream_id, data.size());
      if (qpack_dec_ && !data.empty()) {
        if (auto st = qpack_dec_->ReadEncoderStream(data); !st) {
          return ConnectionError(kQpackEncoderStreamError, st.error().text());
        }
      }
      if (fin) return ConnectionError(kH3ClosedCriticalStream, "QPACK encoder stream closed");
      return 0;
    case Kind::kDrain:
      Consume(conn_, stream_id, data.size());
      return 0;
  }
  return 0;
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
  Stream* s = FindStream(stream_id);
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
  Stream& s = it->second;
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
    if (!st.write_error && local_bidi && !(s.fin_sent && s.acked == s.written)) {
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

void Connection::FailEverything(const Error& why) {
  if (!failure_) failure_ = why;
  auto sessions = std::move(sessions_);
  sessions_.clear();
  for (auto& [id, session] : sessions) {
    std::function<void(const Error&)> on_end;
    {
      std::lock_guard lock(session->mu);
      on_end = session->EndLocked(why);
    }
    if (on_end) RunCallback([&] { on_end(why); });
  }
  for (auto& [id, s] : streams_) {
    if (s.st) FailStreamState(s.st, why);
    if (s.on_response) {
      auto cb = std::move(s.on_response);
      s.on_response = nullptr;
      cb(Fail(why));
    }
  }
  auto waiters = std::move(ready_waiters_);
  ready_waiters_.clear();
  for (auto& w : waiters) w(Fail(why));
  for (auto& w : std::exchange(stream_waiters_, {})) w();
  // The connection may go before another pass of the loop.
  WakeReaders();
}

}  // namespace lunvo::h3
