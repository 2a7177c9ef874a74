// State shared between the event loop and the callers' threads: one
// StreamState per QUIC stream and one SessionState per WebTransport session,
// each under its own mutex. The loop never waits on these mutexes for long:
// callers hold them only to copy bytes in or out.
#pragma once

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "fifo.h"
#include "h3.h"

namespace lunvo::webtransport::h3 {

struct StreamState {
  explicit StreamState(std::int64_t stream_id, std::size_t send_limit)
      : id(stream_id), send_limit(send_limit) {}

  const std::int64_t id;
  const std::size_t send_limit;
  std::mutex mu;
  std::condition_variable cv;

  // Send side: callers append to pending; the loop moves pending into its
  // own send buffer (see StreamSendBuffer) when woken, so packet
  // writing needs no lock. unacked counts bytes queued and not yet
  // acknowledged, the measure of the send buffer.
  std::vector<std::vector<std::uint8_t>> pending;
  std::atomic<std::uint64_t> unacked{0};
  bool fin = false;           // FIN requested
  bool write_queued = false;  // a wake-up for the loop is pending
  std::optional<Error> write_error;

  // Receive side.
  std::vector<std::uint8_t> rbuf;
  std::size_t rpos = 0;
  bool rfin = false;
  std::optional<Error> read_error;
  std::uint64_t unreported = 0;  // consumed bytes not yet credited back
  bool credit_queued = false;
  bool closed = false;  // the library has closed the stream (both sides done)

  // A stream the peer opened takes one of its stream credits (RFC 9000
  // §4.6) until the library has closed it and its reader is done with it:
  // read to the end, cancelled, or its handle dropped. So the streams a
  // peer can have in memory, read or not, accepted or not, never exceed the
  // limit it was given. slot_owed: closed while the reader was not done;
  // the credit goes back when it is.
  bool peer_opened = false;
  bool app_reading = false;  // an application reader may still consume it
  bool slot_owed = false;

  // Callers blocked on cv. The loop wakes them only when one waits, and a
  // writer only once the buffer has drained to half (fewer, larger wakes).
  int readers_waiting = 0;
  bool wake_pending = false;  // the loop will wake the readers this pass
  std::atomic<int> writers_waiting{0};

  // The non-blocking user: its callbacks, and whether a TryRead or TryWrite
  // that got nothing armed them. want_write is set before the room is
  // checked and read by the loop after an acknowledgement frees room, so
  // one of the two always sees the other.
  Stream::Readiness ready;
  bool want_read = false;
  std::atomic<bool> want_write{false};

  bool WriterMayGo() const { return unacked.load() <= send_limit / 2; }
  bool ReadableOrDoneLocked() const { return Readable() > 0 || rfin || read_error; }
  // True when the loop should call on the next pass of WakeReaders:
  // a blocked reader or an armed callback is waiting. Caller holds mu.
  bool WantsWakeLocked() const { return readers_waiting > 0 || want_read || want_write.load(); }
  // Marks the reader done. True when that owes the peer its stream credit
  // back now (the caller gives it back on the loop). Caller holds mu.
  bool ReaderDoneLocked() {
    app_reading = false;
    return std::exchange(slot_owed, false);
  }
  std::size_t Readable() const { return rbuf.size() - rpos; }
  // Sets both errors where unset and wakes every waiter. Caller holds mu.
  void FailLocked(const Error& e);
};

// The loop's clock: CLOCK_MONOTONIC in nanoseconds, ngtcp2's timestamps.
inline std::uint64_t MonotonicNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// What a connection knows of its peer's answers, for its sessions' handles
// (see PeerSilence): written by the loop, read from any thread.
struct PeerClock {
  std::atomic<std::uint64_t> heard{0};             // the peer's last packet
  std::atomic<std::uint64_t> unanswered_since{0};  // 0: nothing waits
  PeerSilence Read() const;
};

struct SessionState {
  SessionState(std::int64_t session_id, std::string remote, std::shared_ptr<const PeerClock> clock)
      : id(session_id), remote_address(std::move(remote)), peer(std::move(clock)) {}

  const std::int64_t id;
  const std::string remote_address;
  const std::shared_ptr<const PeerClock> peer;
  std::mutex mu;
  std::condition_variable cv;
  Fifo<std::shared_ptr<StreamState>> bidi;
  Fifo<std::shared_ptr<StreamState>> uni;
  std::optional<Error> ended;
  std::optional<SessionCloseInfo> peer_close;
  // Set once by Watch. on_stream is used on the loop only; on_end is taken
  // out under mu by whoever ends the session, so it runs once.
  std::optional<SessionEvents> events;

  // Under mu: marks the session ended (first reason wins), fails and drops
  // the streams nobody accepted and wakes the waiters. Returns the watcher's
  // end callback to run once mu is released; adds to credits_owed the
  // peer stream credits the dropped streams give back, by kind.
  struct Credits {
    std::uint64_t bidi = 0, uni = 0;
  };
  std::function<void(const Error&)> EndLocked(const Error& why, Credits* credits_owed = nullptr);
};

}  // namespace lunvo::webtransport::h3
