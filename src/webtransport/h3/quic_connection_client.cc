// The client's own calls on a connection: waiting for the server's
// SETTINGS, requests and their responses, and the raw streams tests use.
#include <cstdlib>
#include <string>

#include "quic_connection.h"

namespace lunvo::webtransport::h3 {

void Connection::HandleResponse(std::int64_t stream_id, StreamEntry& s,
                                std::vector<Header> headers) {
  ResponseInfo info;
  for (const auto& [name, value] : headers) {
    if (name == ":status") info.status = std::atoi(value.c_str());
  }
  info.headers = std::move(headers);
  if (s.is_connect && info.status >= 200 && info.status < 300) {
    auto session = std::make_shared<SessionState>(stream_id, remote_text_, peer_clock_);
    sessions_[stream_id] = session;
    s.kind = Kind::kSession;
    s.session = session;
    s.capsules = std::make_unique<CapsuleParser>();
    info.session = session;
  }
  if (s.on_response) {
    auto cb = std::move(s.on_response);
    s.on_response = nullptr;
    cb(std::move(info));
  }
}

void Connection::WhenReady(std::function<void(Status)> fn) {
  if (failure_) {
    fn(Fail(*failure_));
  } else if (peer_settings_received_) {
    fn(Status{});
  } else {
    ready_waiters_.push_back(std::move(fn));
  }
}

Status Connection::SubmitRequest(std::vector<Header> headers, ResponseCallback done) {
  if (failure_) return Fail(*failure_);
  if (goaway_received_) return Fail("server is going away");
  if (!qpack_enc_) return Fail("connection not ready");
  std::int64_t id = -1;
  if (int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr); rv != 0) {
    return Fail(std::string("open request stream: ") + ngtcp2_strerror(rv));
  }
  StreamEntry& s = AddStream(id);
  s.kind = Kind::kRequest;
  s.frames = std::make_unique<FrameParser>(kMaxResponseHeaderBytes);
  s.on_response = std::move(done);
  for (const auto& [name, value] : headers) {
    if (name == ":method") s.is_connect = value == "CONNECT";
  }
  auto block = qpack_enc_->Encode(id, headers);
  if (!block) return Fail(block.error());
  QueueFrame(s, kFrameHeaders, *block, !s.is_connect);
  return {};
}

void Connection::OpenRawStream(bool bidi, std::vector<std::uint8_t> bytes, bool fin,
                               std::function<void(Result<std::int64_t>)> done) {
  auto attempt = [this, bidi, bytes = std::move(bytes), fin, done = std::move(done)]() mutable {
    if (failure_) {
      done(Fail(*failure_));
      return true;
    }
    std::int64_t id = -1;
    int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                  : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return false;
    if (rv != 0) {
      done(Fail(std::string("open stream: ") + ngtcp2_strerror(rv)));
      return true;
    }
    StreamEntry& s = AddStream(id);
    s.kind = Kind::kDrain;
    Queue(s, bytes, fin);
    done(id);
    return true;
  };
  if (!attempt()) stream_waiters_.push_back(std::move(attempt));
}

void Connection::AbortRaw(std::int64_t stream_id, std::uint64_t h3_code) {
  if (FindStream(stream_id) != nullptr) ngtcp2_conn_shutdown_stream(conn_, 0, stream_id, h3_code);
}

void Connection::ReleaseSettings() {
  StreamEntry* s = FindStream(control_id_);
  if (s == nullptr || held_settings_.empty()) return;
  Queue(*s, held_settings_);
  held_settings_.clear();
}

Status Connection::WriteRaw(std::int64_t stream_id, std::vector<std::uint8_t> bytes, bool fin) {
  StreamEntry* s = FindStream(stream_id);
  if (s == nullptr) return Fail("no such stream");
  Queue(*s, bytes, fin);
  return {};
}

}  // namespace lunvo::webtransport::h3
