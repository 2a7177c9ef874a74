// Sending on a connection: each stream's send buffer, the round robin over
// the streams with something to send, and the GSO batches the packets
// leave in.
#include <algorithm>
#include <array>
#include <cstring>

#include "quic_connection.h"
#include "quic_endpoint.h"

namespace lunvo::webtransport::h3 {

// ngtcp2 answers a peer's STOP_SENDING by resetting the stream on its own and
// has no callback for it; the only sign is that writing to the stream fails.
// A writer that waits for room, whether for acknowledgements that will never
// come or for a window the peer will never open, would wait until the
// session ends; so every pass asks ngtcp2 about each waiting writer's stream
// with a write into no room at all, which fails at once for a stopped stream
// and otherwise writes nothing (nothing goes on the wire either way).
void Connection::ProbeStoppedStreams(ngtcp2_tstamp ts) {
  for (auto& [id, s] : streams_) {
    if (s.kind != Kind::kWebTransport || !s.st || !s.send.HasUnacked()) continue;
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

bool Connection::WriteStreams(ngtcp2_tstamp ts) {
  // Datagrams wait for the socket: adding more would only lose them.
  if (ep_.Blocked()) {
    ep_.WaitForSocket(*this);
    return true;
  }
  // Pacing (RFC 9002 §7.7): one pass writes at most the send quantum
  // ngtcp2 gives (BBR: about a millisecond at its pacing rate), then
  // reports the burst with ngtcp2_conn_update_pkt_tx_time below. ngtcp2
  // writes nothing more but acknowledgements until the burst's pacing time
  // has passed; that time is part of ngtcp2_conn_get_expiry, so Deadline
  // wakes the loop for the next burst (a nanosecond timer: see Endpoint).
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
    StreamEntry* s = nullptr;
    while (!writable_.empty()) {
      sid = writable_.front();
      s = FindStream(sid);
      if (s != nullptr) {
        const bool has_data = s->send.HasUnsent();
        if (has_data && ngtcp2_conn_get_max_data_left(conn_) == 0) {
          // Connection-level blocked: wait for MAX_DATA, keep the stream listed.
          sid = -1;
          s = nullptr;
          break;
        }
        nvec = s->send.Gather(vec, fin);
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
      s->send.Sent(static_cast<std::uint64_t>(ndatalen), fin);
      // Round robin: a stream that wrote goes to the back of the line.
      writable_.pop_front();
      if (s->send.WantsSend()) {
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
  StreamEntry* s = FindStream(stream_id);
  if (s == nullptr || !s->st) return 0;
  const std::uint64_t newly = s->send.Acked(offset, datalen);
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
  StreamEntry* s = FindStream(stream_id);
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
      s->send.Append(std::move(chunk));
    }
    s->st->pending.clear();
    if (s->st->fin) s->send.Finish();
  }
  MarkWritable(stream_id);
}

int Connection::OnExtendMaxStreamData(std::int64_t stream_id) {
  MarkWritable(stream_id);
  return 0;
}

void Connection::Queue(StreamEntry& s, std::span<const std::uint8_t> bytes, bool fin) {
  if (!bytes.empty()) {
    s.send.Append(bytes);
    s.st->unacked += bytes.size();
  }
  if (fin) s.send.Finish();
  MarkWritable(s.st->id);
}

void Connection::QueueFrame(StreamEntry& s, std::uint64_t type,
                            std::span<const std::uint8_t> payload, bool fin) {
  std::vector<std::uint8_t> out;
  AppendFrameHeader(out, type, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  Queue(s, out, fin);
}

}  // namespace lunvo::webtransport::h3
