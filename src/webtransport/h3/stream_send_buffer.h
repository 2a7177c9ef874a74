// The send side of one stream, owned by the event loop: the bytes queued on
// it until the peer acknowledges them, how far ngtcp2 has taken them (the
// send cursor) and the FIN. Chunks stay unmoved until acknowledged: ngtcp2
// keeps pointers into them for retransmission.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "fifo.h"

namespace lunvo::webtransport::h3 {

class StreamSendBuffer {
 public:
  // Queues a copy of bytes.
  void Append(std::span<const std::uint8_t> bytes) {
    inflight_.emplace_back(bytes.begin(), bytes.end());
    written_ += bytes.size();
  }
  // Queues a chunk as it is.
  void Append(std::vector<std::uint8_t>&& chunk) {
    written_ += chunk.size();
    inflight_.push_back(std::move(chunk));
  }
  // The FIN goes after everything queued.
  void Finish() { fin_ = true; }
  bool fin() const { return fin_; }

  // Bytes queued that ngtcp2 has not taken yet.
  bool HasUnsent() const { return sent_ < written_; }
  // Unsent bytes, or a FIN not yet sent.
  bool WantsSend() const { return sent_ < written_ || (fin_ && !fin_sent_); }
  // Bytes queued and not yet acknowledged.
  bool HasUnacked() const { return acked_ < written_; }
  // The FIN went out and everything before it was acknowledged.
  bool AllAcked() const { return fin_sent_ && acked_ == written_; }

  // Points vec at the unsent bytes, starting from the first chunk with some:
  // the cost of a frame does not grow with what is in flight. Returns how
  // many entries it filled; fin tells whether the FIN may go with them (no
  // queued byte is left out).
  std::size_t Gather(std::span<ngtcp2_vec> vec, bool& fin) const {
    std::size_t nvec = 0;
    std::uint64_t off = send_offset_;
    for (std::size_t i = send_index_; i < inflight_.size() && nvec < vec.size(); ++i) {
      const auto& chunk = inflight_[i];
      const std::uint64_t skip = sent_ > off ? sent_ - off : 0;
      if (skip < chunk.size()) {
        vec[nvec++] = ngtcp2_vec{const_cast<std::uint8_t*>(chunk.data()) + skip,
                                 static_cast<std::size_t>(chunk.size() - skip)};
      }
      off += chunk.size();
    }
    fin = fin_ && !fin_sent_ && off == written_;
    return nvec;
  }

  // ngtcp2 took n more bytes; with fin, the FIN went along if they were
  // the last.
  void Sent(std::uint64_t n, bool fin) {
    sent_ += n;
    while (send_index_ < inflight_.size() &&
           send_offset_ + inflight_[send_index_].size() <= sent_) {
      send_offset_ += inflight_[send_index_].size();
      ++send_index_;
    }
    if (fin && sent_ == written_) fin_sent_ = true;
  }

  // The peer acknowledged len bytes at offset (ngtcp2 reports them in
  // order). Drops the chunks now wholly acknowledged and returns how many
  // bytes were acknowledged for the first time.
  std::uint64_t Acked(std::uint64_t offset, std::uint64_t len) {
    const std::uint64_t acked = std::max(acked_, offset + len);
    const std::uint64_t newly = acked - acked_;
    acked_ = acked;
    while (!inflight_.empty() && inflight_offset_ + inflight_.front().size() <= acked_) {
      inflight_offset_ += inflight_.front().size();
      inflight_.pop_front();
      // An acknowledged chunk was sent, so it came before the send cursor.
      if (send_index_ > 0) --send_index_;
    }
    return newly;
  }

  // Nothing more is to go out: the bytes not yet sent and the FIN are given
  // up (only the count: the chunks stay until acknowledged or dropped with
  // the stream).
  void DropUnsent() {
    written_ = sent_;
    fin_ = false;
  }

 private:
  Fifo<std::vector<std::uint8_t>> inflight_;
  std::uint64_t inflight_offset_ = 0;  // stream offset of inflight_.front()
  std::uint64_t written_ = 0;          // bytes queued in total
  std::uint64_t sent_ = 0;             // bytes handed to ngtcp2
  std::uint64_t acked_ = 0;            // bytes acknowledged (contiguous)
  bool fin_ = false;
  bool fin_sent_ = false;
  // The first chunk of inflight_ with unsent bytes, and its offset.
  std::size_t send_index_ = 0;
  std::uint64_t send_offset_ = 0;
};

}  // namespace lunvo::webtransport::h3
