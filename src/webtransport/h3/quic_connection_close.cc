// Ending a connection: CONNECTION_CLOSE with its closing period, silent
// ends, and failing whatever still waits on the connection.
#include <algorithm>
#include <array>
#include <string>

#include "quic_connection.h"
#include "quic_endpoint.h"
#include "log.h"

namespace lunvo::webtransport::h3 {

bool Connection::Drained() const {
  if (dead_ || closing_) return true;
  // A session that ended keeps its CONNECT stream until both sides have
  // finished it; one that is still open has nothing on its way.
  return std::none_of(streams_.begin(), streams_.end(), [this](const auto& kv) {
    return kv.second.kind == Kind::kSession && !sessions_.contains(kv.first);
  });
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

}  // namespace lunvo::webtransport::h3
