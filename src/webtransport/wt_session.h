// One browser WebTransport session: it waits for the browser's bidirectional
// stream, is announced to the host (WT_SESSION), then relays messages both
// ways as DATA frames. On the stream every message is a 4-byte big-endian
// length (1 to 1 MiB) and the bytes. Host messages wait in a queue capped
// at 16 MiB, with FLOW paused above 1 MiB and resumed at 256 KiB or less.
// The host must admit the session (WT_ADMIT) within the admission deadline.
// Any further stream the browser opens is refused.
//
// Threads: the stream callbacks run on the QUIC loop and only hand work on;
// the announcement and the deadlines run on the shared pool; an announced
// session has a read thread (browser to host) and a write thread (host to
// browser). send, admit and the host's close run on the client session's
// thread. mu_ guards everything but the counters; it is taken before the
// server's mu_ and the FrameWriter's lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "h3.h"
#include "protocol.h"
#include "timer_service.h"

namespace lunvo {

class WTServer;
struct wtListener;

// Limits of the relay.
inline constexpr std::size_t kWtMessageLimit = 1048576;
inline constexpr std::size_t kWtQueueCap = 16777216;
inline constexpr std::size_t kWtPauseAbove = 1048576;
inline constexpr std::size_t kWtResumeAt = 262144;

class wtSession : public std::enable_shared_from_this<wtSession> {
 public:
  wtSession(std::string id, std::shared_ptr<WTServer> server, std::shared_ptr<h3::WtSession> sess,
            std::string origin);
  wtSession(const wtSession&) = delete;
  wtSession& operator=(const wtSession&) = delete;

  const std::string& id() const { return id_; }

  // Starts waiting for the browser's stream; returns at once (it runs on
  // the QUIC loop, inside the request handler).
  void open(std::weak_ptr<wtListener> listener);
  // Queues one host message for the browser.
  Status send(SharedBytes data);
  void admit();
  // The first close wins; later ones do nothing.
  void close(const std::string& reason, bool notify, std::string_view status);

 private:
  void onStream(std::shared_ptr<h3::WtStream> stream, bool bidi);
  void onEnd();
  void announce();
  void streamDeadlinePassed();
  void readLoop();
  void writeLoop();
  void admitTimedOut();
  void ended(const Error& error);
  void sendFlow(bool paused);
  // Called with mu_ held through `lock`; releases it.
  void closeLocked(std::unique_lock<std::mutex>& lock, const std::string& reason, bool notify,
                   std::string_view status);
  // A one-shot timer whose action runs `fn` on the pool, counted in the
  // server's work until it has run or been stopped.
  TimerService::TimerId armTimer(std::chrono::nanoseconds delay, void (wtSession::*fn)());
  void stopTimerLocked(std::optional<TimerService::TimerId>& timer);
  // Runs `fn` on the pool, or on a thread of its own, counted in the
  // server's work.
  void post(void (wtSession::*fn)());
  void spawn(void (wtSession::*fn)());

  const std::string id_;
  const std::shared_ptr<WTServer> server_;
  const std::shared_ptr<h3::WtSession> sess_;
  const std::string origin_;

  // Set once, on the loop, by the first bidirectional stream; str_ is read
  // only by the work posted after that.
  std::atomic<bool> got_stream_{false};
  std::shared_ptr<h3::WtStream> str_;

  std::mutex mu_;
  std::condition_variable cond_;
  std::weak_ptr<wtListener> listener_;
  std::deque<SharedBytes> queue_;
  std::size_t queued_ = 0;
  bool paused_ = false;
  bool closed_ = false;
  bool admitted_ = false;
  bool reserved_ = true;
  std::optional<TimerService::TimerId> timer_;          // admission deadline
  std::optional<TimerService::TimerId> stream_timer_;   // stream deadline

  std::atomic<std::int64_t> frames_in_{0};
  std::atomic<std::int64_t> frames_out_{0};
  std::atomic<std::int64_t> bytes_in_{0};
  std::atomic<std::int64_t> bytes_out_{0};
};

}  // namespace lunvo
