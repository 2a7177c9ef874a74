// The HTTP/3 and WebTransport side of a connection: the kinds of the
// peer's streams, the control and QPACK streams, requests and responses,
// sessions with their capsules, and the streams that belong to them.
#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "handles.h"
#include "quic_connection.h"
#include "quic_endpoint.h"
#include "h3_request.h"
#include "log.h"

namespace lunvo::webtransport::h3 {

namespace {
constexpr std::size_t kMaxControlFrame = 4096;
constexpr std::uint64_t kQpackEncoderStreamError = 0x201;
}  // namespace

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
    // Every session takes one of the client's bidirectional streams, so the
    // sessions a connection can carry at once are at most that many.
    const auto& options = ep_.config().options;
    for (const auto& [id, v] :
         WebTransportSettings(options.drafts, options.max_incoming_bidi_streams)) {
      put(id, v);
    }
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
    StreamEntry& s = AddStream(id);
    s.kind = Kind::kDrain;
    std::vector<std::uint8_t> bytes;
    AppendVarint(bytes, type);
    if (type == kStreamControl) {
      control_id_ = id;
      AppendFrameHeader(bytes, kFrameSettings, settings.size());
      bytes.insert(bytes.end(), settings.begin(), settings.end());
    }
    if (type == kStreamControl && role_ == Role::kClient && ep_.config().hold_settings) {
      held_settings_ = std::move(bytes);
      continue;
    }
    Queue(s, bytes);
  }
  return {};
}

int Connection::OnPeerStreamBytes(std::int64_t stream_id, StreamEntry& s,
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

int Connection::OnControlBytes(StreamEntry& s, std::span<const std::uint8_t> data, bool fin) {
  while (!data.empty()) {
    auto out = s.frames->Next(data);
    data = data.subspan(out.consumed);
    if (out.kind == FrameParser::Kind::kNeedMore) break;
    if (out.kind == FrameParser::Kind::kTooLarge) {
      return ConnectionError(kH3ExcessiveLoad, "control frame too large");
    }
    if (out.kind == FrameParser::Kind::kData) {
      return ConnectionError(kH3FrameUnexpected, "DATA on the control stream");
    }
    // RFC 9114 §6.2.1: SETTINGS first and only once.
    if (!peer_settings_received_) {
      if (out.type != kFrameSettings) {
        return ConnectionError(kH3MissingSettings, "control stream must start with SETTINGS");
      }
      auto settings = ParseSettings(out.payload);
      if (!settings) return ConnectionError(kH3SettingsError, "malformed SETTINGS");
      for (const auto& [id, value] : *settings) {
        // RFC 9220 §3 and RFC 9297 §2.1.1: these are booleans.
        if ((id == kSettingEnableConnectProtocol || id == kSettingH3Datagram) && value > 1) {
          return ConnectionError(kH3SettingsError, "SETTINGS value out of range");
        }
        if (id == kSettingH3Datagram) peer_h3_datagram_ = value == 1;
      }
      peer_drafts_ = AnnouncedDrafts(*settings);
      peer_settings_received_ = true;
      if (role_ == Role::kServer || ep_.config().announce_webtransport) {
        draft_ = ChooseDraft(ep_.config().options.drafts, peer_drafts_);
      }
      auto waiters = std::move(ready_waiters_);
      ready_waiters_.clear();
      for (auto& w : waiters) w(Status{});
      auto held = std::move(held_requests_);
      held_requests_.clear();
      for (std::int64_t id : held) {
        StreamEntry* hs = FindStream(id);
        if (hs == nullptr || !hs->held) continue;
        if (int rv = ReleaseHeldRequest(id, *hs); rv != 0) return rv;
      }
      continue;
    }
    if (out.type == kFrameSettings || out.type == kFrameHeaders || out.type == kFramePushPromise) {
      return ConnectionError(kH3FrameUnexpected, "unexpected frame on the control stream");
    }
    if (out.type == kFrameGoaway) {
      auto id = ReadVarint(out.payload);
      if (!id || id->length != out.payload.size()) {
        return ConnectionError(kH3FrameError, "malformed GOAWAY");
      }
      goaway_received_ = true;  // no new requests on this connection
    }
    // GOAWAY, MAX_PUSH_ID and CANCEL_PUSH need nothing from a server that
    // never pushes and serves sessions until the connection ends.
  }
  if (fin) return ConnectionError(kH3ClosedCriticalStream, "control stream closed");
  return 0;
}

int Connection::OnRequestBytes(std::int64_t stream_id, StreamEntry& s,
                               std::span<const std::uint8_t> data, bool fin) {
  if (s.held) {
    // Kept, and not yet credited to the peer.
    s.held->later.insert(s.held->later.end(), data.begin(), data.end());
    s.held->fin = s.held->fin || fin;
    if (HeldBytes(*s.held) > ep_.config().options.max_request_header_bytes) {
      return ReleaseHeldRequest(stream_id, s);
    }
    return 0;
  }
  Consume(conn_, stream_id, data.size());
  return ParseRequestFrames(stream_id, s, data, fin);
}

int Connection::ParseRequestFrames(std::int64_t stream_id, StreamEntry& s,
                                   std::span<const std::uint8_t> data, bool fin) {
  while (!data.empty()) {
    auto out = s.frames->Next(data);
    data = data.subspan(out.consumed);
    if (out.kind == FrameParser::Kind::kNeedMore) break;
    if (out.kind == FrameParser::Kind::kTooLarge) {
      if (out.type != kFrameHeaders || role_ != Role::kServer) {
        return ConnectionError(kH3ExcessiveLoad, "frame too large");
      }
      if (s.kind == Kind::kSession) {
        // Trailers too large for us on a session's CONNECT stream: the
        // session cannot go on reading it, so it ends (RFC 9114 §4.1.2).
        ngtcp2_conn_shutdown_stream(conn_, 0, stream_id, kH3ExcessiveLoad);
        std::shared_ptr<SessionState> session = s.session;
        s.kind = Kind::kDrain;
        if (session) EndSession(session, Error("header section too large on the session's stream"));
        return 0;
      }
      // RFC 9114 §4.2.2: a header section above our limit gets 431; with
      // the response complete, reading stops with H3_NO_ERROR (§4.1.1).
      if (!s.responded) Respond(stream_id, s, 431, true);
      ngtcp2_conn_shutdown_stream_read(conn_, 0, stream_id, kH3NoError);
      s.kind = Kind::kDrain;
      return 0;
    }
    if (out.kind == FrameParser::Kind::kData) {
      if (!s.headers_seen) return ConnectionError(kH3FrameUnexpected, "DATA before HEADERS");
      if (s.kind == Kind::kSession) {
        if (int rv = OnSessionBytes(stream_id, s, out.payload, false); rv != 0) return rv;
      }
      continue;  // a request body is not read
    }
    if (out.type != kFrameHeaders) {
      return ConnectionError(kH3FrameUnexpected, "unexpected frame on a request stream");
    }
    if (s.headers_seen) continue;  // trailers carry nothing we use
    s.headers_seen = true;
    const std::size_t limit = role_ == Role::kServer ? ep_.config().options.max_request_header_bytes
                                                     : kMaxResponseHeaderBytes;
    auto headers = qpack_dec_ ? qpack_dec_->Decode(stream_id, out.payload, limit)
                              : Result<std::vector<Header>>(Fail("no QPACK decoder"));
    if (role_ == Role::kServer && headers && !peer_settings_received_ &&
        std::ranges::any_of(*headers, [](const Header& h) { return h.first == ":protocol"; })) {
      // An extended CONNECT ahead of the client's SETTINGS waits for them,
      // until the stream's header deadline at the latest; so does the rest
      // of its stream.
      s.held = std::make_unique<HeldRequest>();
      s.held->headers = std::move(*headers);
      s.held->credited.assign(data.begin(), data.end());
      s.held->fin = fin;
      held_requests_.push_back(stream_id);
      if (HeldBytes(*s.held) > ep_.config().options.max_request_header_bytes) {
        return ReleaseHeldRequest(stream_id, s);
      }
      return 0;
    }
    if (role_ == Role::kServer) HeadersSettled(stream_id);
    if (!headers) {
      if (headers.error().text() == kHeaderTooLarge && role_ == Role::kServer) {
        Respond(stream_id, s, 431, true);
        ngtcp2_conn_shutdown_stream_read(conn_, 0, stream_id, kH3NoError);
        s.kind = Kind::kDrain;
        return 0;
      }
      return ConnectionError(kQpackDecompressionFailed, headers.error().text());
    }
    if (role_ == Role::kServer) {
      HandleRequest(stream_id, s, std::move(*headers));
    } else {
      HandleResponse(stream_id, s, std::move(*headers));
    }
    if (s.kind == Kind::kDrain) return 0;
  }
  if (fin) {
    if (s.kind == Kind::kSession) return OnSessionBytes(stream_id, s, {}, true);
    if (s.kind == Kind::kRequest && role_ == Role::kServer && !s.headers_seen) {
      // Ended without a whole header section (only unknown frames, or a
      // part of HEADERS): no request will come. Left alone, the stream
      // would stay open on our side and hold the peer's stream credit.
      AbandonRequest(stream_id, s);
      return 0;
    }
    if (s.on_response) {
      auto cb = std::move(s.on_response);
      s.on_response = nullptr;
      cb(Fail("request stream ended without a response"));
    }
  }
  return 0;
}

int Connection::OnSessionBytes(std::int64_t stream_id, StreamEntry& s,
                               std::span<const std::uint8_t> data, bool fin) {
  std::shared_ptr<SessionState> session = s.session;
  while (!data.empty() && session) {
    auto out = s.capsules->Next(data);
    data = data.subspan(out.consumed);
    if (out.kind == CapsuleParser::Kind::kNeedMore) break;
    std::optional<SessionClose> close;
    if (out.kind == CapsuleParser::Kind::kCapsule && out.type == kCapsuleDrainSession) continue;
    if (out.kind == CapsuleParser::Kind::kCapsule) close = ParseCloseCapsule(out.payload);
    if (!close) {
      // A malformed capsule ends this session only (RFC 9297 §3.3).
      ngtcp2_conn_shutdown_stream(conn_, 0, stream_id, kH3MessageError);
      EndSession(session, Error("malformed capsule from the peer"));
      return 0;
    }
    {
      std::lock_guard lock(session->mu);
      session->peer_close = SessionCloseInfo{close->code, close->reason};
    }
    std::string text = "session closed by the peer with code " + std::to_string(close->code);
    if (!close->reason.empty()) text += ": " + close->reason;
    EndSession(session, Error(text, ErrorCode::kPeerClosedSession));
    // draft-02 §5: the close capsule is the last thing on the stream; the
    // rest is not read.
    ngtcp2_conn_shutdown_stream_read(conn_, 0, stream_id, kH3NoError);
    return 0;
  }
  if (fin && session)
    EndSession(session, Error("session closed by the peer", ErrorCode::kPeerClosedSession));
  return 0;
}

void Connection::AttachWebTransportStream(std::int64_t stream_id, StreamEntry& s,
                                          std::uint64_t session_id, bool bidi) {
  auto it = sessions_.find(static_cast<std::int64_t>(session_id));
  bool alive = false;
  if (it != sessions_.end()) {
    std::lock_guard lock(it->second->mu);
    alive = !it->second->ended;
  }
  if (!alive) {
    // Streams for a session we do not have are refused (draft-02 §4.5 and
    // draft-07 §4.5 let us buffer them; sessions here always exist before
    // their streams).
    s.kind = Kind::kDrain;
    ngtcp2_conn_shutdown_stream(conn_, 0, stream_id, NoSessionCode());
    return;
  }
  s.kind = Kind::kWebTransport;
  s.session = it->second;
  {
    std::lock_guard lock(s.st->mu);
    s.st->peer_opened = s.opened;
    s.st->app_reading = true;
  }
  SessionState& session = *s.session;
  {
    std::lock_guard lock(session.mu);
    // Streams still waiting for a watcher keep their order behind them.
    if (!session.events || !session.bidi.empty() || !session.uni.empty()) {
      (bidi ? session.bidi : session.uni).push_back(s.st);
      session.cv.notify_all();
      return;
    }
  }
  auto handle = std::make_shared<StreamImpl>(s.st, ep_.Ref(key_));
  RunCallback([&] { session.events->on_stream(std::move(handle), bidi); });
}

void Connection::DeliverWaitingStreams(const std::shared_ptr<SessionState>& session) {
  std::vector<std::pair<std::shared_ptr<StreamState>, bool>> waiting;
  {
    std::lock_guard lock(session->mu);
    if (session->ended || !session->events) return;
    for (auto& st : session->bidi) waiting.emplace_back(std::move(st), true);
    for (auto& st : session->uni) waiting.emplace_back(std::move(st), false);
    session->bidi.clear();
    session->uni.clear();
  }
  for (auto& [st, bidi] : waiting) {
    auto handle = std::make_shared<StreamImpl>(std::move(st), ep_.Ref(key_));
    RunCallback([&] { session->events->on_stream(std::move(handle), bidi); });
  }
}

void Connection::OnWebTransportBytes(StreamEntry& s, std::span<const std::uint8_t> data, bool fin) {
  StreamState& st = *s.st;
  std::size_t discard = 0;
  {
    std::lock_guard lock(st.mu);
    if (st.read_error) {
      discard = data.size();
    } else {
      if (st.rpos > 65536 && st.rpos * 2 > st.rbuf.size()) {
        st.rbuf.erase(st.rbuf.begin(), st.rbuf.begin() + static_cast<std::ptrdiff_t>(st.rpos));
        st.rpos = 0;
      }
      st.rbuf.insert(st.rbuf.end(), data.begin(), data.end());
      if (fin) st.rfin = true;
      // Readers are woken once per pass of the loop, not once per packet.
      QueueWakeLocked(s.st);
    }
  }
  Consume(conn_, st.id, discard);
}

// --- requests and sessions ---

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
    StreamEntry* s = FindStream(id);
    if (s == nullptr) continue;
    if (s->held) {
      // The client's SETTINGS did not come in time: the handler gets the
      // request without a draft, and Upgrade refuses it.
      (void)ReleaseHeldRequest(id, *s);
    } else if (s->kind == Kind::kPending || (s->kind == Kind::kRequest && !s->headers_seen)) {
      AbandonRequest(id, *s);
    }
  }
}

int Connection::ReleaseHeldRequest(std::int64_t stream_id, StreamEntry& s) {
  std::erase(held_requests_, stream_id);
  HeadersSettled(stream_id);
  std::unique_ptr<HeldRequest> held = std::move(s.held);
  HandleRequest(stream_id, s, std::move(held->headers));
  // Then the rest of the stream, in the order it came: capsules on a
  // session's stream, anything else on a refused one.
  StreamEntry* again = FindStream(stream_id);
  if (again == nullptr) {
    Consume(conn_, stream_id, held->later.size());
    return 0;
  }
  if (again->kind == Kind::kSession || again->kind == Kind::kRequest) {
    if (int rv = ParseRequestFrames(stream_id, *again, held->credited, false); rv != 0) return rv;
    again = FindStream(stream_id);
    if (again == nullptr) {
      Consume(conn_, stream_id, held->later.size());
      return 0;
    }
  }
  return OnPeerStreamBytes(stream_id, *again, held->later, held->fin);
}

std::size_t Connection::HeldBytes(const HeldRequest& held) {
  return held.credited.size() + held.later.size();
}

void Connection::AbandonRequest(std::int64_t stream_id, StreamEntry& s) {
  ngtcp2_conn_shutdown_stream(conn_, 0, stream_id, kH3RequestIncomplete);
  // Preamble bytes are credited once a stream's kind is known: now.
  if (s.kind == Kind::kPending) Consume(conn_, stream_id, s.preamble.size());
  s.kind = Kind::kDrain;
  s.frames.reset();
  s.preamble = {};
}

void Connection::HandleRequest(std::int64_t stream_id, StreamEntry& s,
                               std::vector<Header> headers) {
  auto parsed = ParseRequest(std::move(headers));
  if (!parsed) {
    Respond(stream_id, s, 400, true);
    ngtcp2_conn_shutdown_stream_read(conn_, 0, stream_id, kH3NoError);
    s.kind = Kind::kDrain;
    return;
  }
  Request& req = *parsed;
  req.draft = draft_;
  req.remote_address = remote_text_;
  req.remote_client = AddressKey::Of(remote_.sa()).Text();
  auto open = std::make_shared<bool>(true);
  bool upgraded = false;
  req.upgrade_ = [this, open, stream_id, &upgraded, &req]() -> Result<std::shared_ptr<Session>> {
    if (!*open) return Fail("upgrade outside the request handler");
    if (upgraded) return Fail("request already upgraded");
    auto session = Upgrade(stream_id, req);
    if (session) upgraded = true;
    return session;
  };
  const auto& handler = ep_.config().options.handler;
  int status = 404;
  if (handler) {
    status = 500;  // a handler that throws answers 500
    RunCallback([&] { status = handler(req); });
  }
  *open = false;
  StreamEntry* again = FindStream(stream_id);  // the handler cannot remove it, but be sure
  if (again == nullptr) return;
  if (upgraded) {
    Respond(stream_id, *again, 200, false);
    return;
  }
  Respond(stream_id, *again, status >= 200 && status <= 599 ? status : 500, true);
  ngtcp2_conn_shutdown_stream_read(conn_, 0, stream_id, kH3NoError);
  again->kind = Kind::kDrain;
}

Result<std::shared_ptr<Session>> Connection::Upgrade(std::int64_t stream_id, const Request& req) {
  // RFC 9220 and draft-02 §3: an extended CONNECT with :protocol webtransport.
  if (req.method != "CONNECT") return Fail("not a WebTransport request: method " + req.method);
  if (req.protocol != "webtransport") {
    return Fail(req.protocol.empty() ? std::string("not a WebTransport request: no :protocol")
                                     : "not a WebTransport request: :protocol " + req.protocol);
  }
  if (req.scheme != "https") return Fail("not a WebTransport request: :scheme " + req.scheme);
  if (req.path.empty()) return Fail("not a WebTransport request: no :path");
  // RFC 9297 §2.1.1, draft-02 §3.1 and draft-07 §3.1: only a client that
  // announced HTTP datagrams and a draft of ours may open a session. Its
  // request waited for its SETTINGS, unless they did not come in time.
  if (!peer_settings_received_) {
    return Fail("not a WebTransport request: the client's SETTINGS have not arrived");
  }
  if (!peer_h3_datagram_ || !draft_) {
    return Fail("not a WebTransport request: the client's SETTINGS do not enable WebTransport");
  }
  StreamEntry* s = FindStream(stream_id);
  if (s == nullptr) return Fail("request stream gone");
  auto session = std::make_shared<SessionState>(stream_id, remote_text_, peer_clock_);
  sessions_[stream_id] = session;
  had_sessions_ = true;
  grace_until_ = 0;
  session_deadline_ = 0;
  UpdateKeepAlive();
  s->kind = Kind::kSession;
  s->session = session;
  s->capsules = std::make_unique<CapsuleParser>();
  return std::shared_ptr<Session>(std::make_shared<SessionImpl>(session, ep_.Ref(key_)));
}

void Connection::Respond(std::int64_t stream_id, StreamEntry& s, int status, bool fin) {
  if (s.responded || !qpack_enc_) return;
  s.responded = true;
  std::vector<Header> headers{{":status", std::to_string(status)}};
  if (status == 200 && s.kind == Kind::kSession && draft_ == WebTransportDraft::kDraft02) {
    // draft-02 §3.2; draft-07 has no such field.
    headers.emplace_back("sec-webtransport-http3-draft", "draft02");
  }
  auto block = qpack_enc_->Encode(stream_id, headers);
  if (!block) {
    ngtcp2_conn_shutdown_stream(conn_, 0, stream_id, kH3InternalError);
    return;
  }
  QueueFrame(s, kFrameHeaders, *block, fin);
}

void Connection::EndSession(const std::shared_ptr<SessionState>& session, const Error& why,
                            bool reset_streams) {
  std::function<void(const Error&)> on_end;
  SessionState::Credits credits;
  {
    std::lock_guard lock(session->mu);
    if (session->ended) return;
    on_end = session->EndLocked(why, &credits);
  }
  if (credits.bidi > 0) ngtcp2_conn_extend_max_streams_bidi(conn_, credits.bidi);
  if (credits.uni > 0) ngtcp2_conn_extend_max_streams_uni(conn_, credits.uni);
  std::vector<std::int64_t> ids;
  for (auto& [id, s] : streams_) {
    if (s.kind == Kind::kWebTransport && s.session == session) ids.push_back(id);
  }
  for (std::int64_t id : ids) {
    StreamEntry* s = FindStream(id);
    if (s == nullptr) continue;
    FailStreamState(s->st, why);
    ReleaseConnectionCredit(*s->st);
    if (reset_streams) {
      // draft-02 §5, draft-07 §5: the streams of an ended session are reset.
      ngtcp2_conn_shutdown_stream(conn_, 0, id, SessionGoneCode());
    } else {
      // Our own close: the close capsule must be the first thing the peer
      // learns (a browser that meets the resets first may report the
      // connection lost instead of the code and reason), and the peer resets
      // these streams itself once it reads it. Only stop sending on them.
      s->send.DropUnsent();
      writable_set_.erase(id);
      writable_.remove(id);
    }
  }
  const std::int64_t sid = session->id;
  if (StreamEntry* cs = FindStream(sid)) {
    if (!cs->send.fin()) Queue(*cs, {}, true);
  }
  sessions_.erase(sid);
  UpdateKeepAlive();
  if (sessions_.empty() && role_ == Role::kServer) {
    // Keep the connection a little so the peer reads the close capsule
    // before the connection goes; a browser closes it only on idle.
    grace_until_ = ep_.Now() + static_cast<ngtcp2_tstamp>(ep_.config().options.close_grace.count());
  }
  if (on_end) RunCallback([&] { on_end(why); });
}

std::uint64_t Connection::SessionGoneCode() const {
  return draft_ == WebTransportDraft::kDraft07 ? kWebTransportSessionGone : kH3ConnectError;
}

std::uint64_t Connection::NoSessionCode() const {
  return draft_ == WebTransportDraft::kDraft07 ? kWebTransportBufferedStreamRejected
                                               : kH3ConnectError;
}

void Connection::FailStreamState(const std::shared_ptr<StreamState>& st, const Error& e) {
  std::lock_guard lock(st->mu);
  st->FailLocked(e);
  QueueWakeLocked(st);
}

void Connection::CloseSession(std::int64_t session_id, std::uint32_t code,
                              const std::string& reason) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return;
  std::shared_ptr<SessionState> session = it->second;
  {
    std::lock_guard lock(session->mu);
    if (session->ended) return;
  }
  if (StreamEntry* cs = FindStream(session_id)) {
    // draft-02 §5: CLOSE_WEBTRANSPORT_SESSION in a DATA frame, then FIN.
    QueueFrame(*cs, kFrameData, EncodeCloseCapsule(code, reason), true);
  }
  EndSession(session, Error("session closed", ErrorCode::kClosed), false);
}

Result<std::shared_ptr<StreamState>> Connection::OpenWebTransportStream(std::int64_t session_id,
                                                                        bool bidi) {
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return Fail("session closed", ErrorCode::kClosed);
  {
    std::lock_guard lock(it->second->mu);
    if (it->second->ended) return Fail(*it->second->ended);
  }
  std::int64_t id = -1;
  int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return Fail("stream limit reached");
  if (rv != 0) return Fail(std::string("open stream: ") + ngtcp2_strerror(rv));
  StreamEntry& s = AddStream(id);
  s.kind = Kind::kWebTransport;
  s.session = it->second;
  std::vector<std::uint8_t> preamble;
  AppendWebTransportPreamble(preamble, bidi, static_cast<std::uint64_t>(session_id));
  Queue(s, preamble);
  if (!bidi) {
    std::lock_guard lock(s.st->mu);
    s.st->rfin = true;  // nothing to read on our own unidirectional stream
  }
  return s.st;
}

// Once a stream's session has ended, its end decided the stream's fate: the
// streams were reset with the session, or, after our own close, the peer
// resets them once it has read the close capsule. A reset or STOP_SENDING
// from us could then reach the peer ahead of the capsule, and a browser that
// meets those first reports the connection lost instead of the close.
bool Connection::StreamOfEndedSession(const StreamEntry& s) const {
  if (s.kind != Kind::kWebTransport || !s.session) return false;
  std::lock_guard lock(s.session->mu);
  return s.session->ended.has_value();
}

void Connection::ShutdownRead(StreamState& st, std::uint64_t h3_code, bool stop) {
  StreamEntry* s = FindStream(st.id);
  if (stop && s != nullptr && !StreamOfEndedSession(*s)) {
    ngtcp2_conn_shutdown_stream_read(conn_, 0, st.id, h3_code);
  }
  // Whatever arrived and was never read goes back to the connection's
  // window, also when the stream has closed meanwhile.
  ReleaseConnectionCredit(st);
}

void Connection::ShutdownWrite(std::int64_t stream_id, std::uint64_t h3_code) {
  StreamEntry* s = FindStream(stream_id);
  if (s == nullptr || StreamOfEndedSession(*s)) return;
  ngtcp2_conn_shutdown_stream_write(conn_, 0, stream_id, h3_code);
}

void Connection::UpdateKeepAlive() {
  if (role_ != Role::kServer || conn_ == nullptr) return;
  const auto period = ep_.config().options.keep_alive.count();
  ngtcp2_conn_set_keep_alive_timeout(
      conn_, sessions_.empty() ? UINT64_MAX : static_cast<ngtcp2_duration>(period));
}

void Connection::SendGoaway() {
  if (role_ != Role::kServer || goaway_sent_ || closing_ || dead_) return;
  StreamEntry* control = FindStream(control_id_);
  if (control == nullptr) return;
  goaway_sent_ = true;
  // RFC 9114 §5.2: the first request stream we will not process; the ones
  // below it (this client's requests so far) go on.
  goaway_id_ = next_request_id_;
  std::vector<std::uint8_t> payload;
  AppendVarint(payload, static_cast<std::uint64_t>(goaway_id_));
  QueueFrame(*control, kFrameGoaway, payload);
}

void Connection::AddStats(ServerStats& out) const {
  out.sessions += sessions_.size();
  out.streams += streams_.size();
  for (const auto& [id, session] : sessions_) {
    std::lock_guard lock(session->mu);
    out.waiting_streams += session->bidi.size() + session->uni.size();
  }
}

}  // namespace lunvo::webtransport::h3
