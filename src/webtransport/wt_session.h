// One browser WebTransport session: it waits for the browser's bidirectional
// stream, is announced to the host (WT_SESSION), then relays messages both
// ways as DATA frames. On the stream every message is a 4-byte big-endian
// length (1 to 1 MiB) and the bytes. Host messages wait in a queue capped
// at 16 MiB, with FLOW paused above 1 MiB and resumed at 256 KiB or less.
// The host must admit the session (WT_ADMIT) within the admission deadline.
// Any further stream the browser opens is refused.
//
// Threads: no thread of its own. The stream's readiness callbacks run on the
// QUIC loop, which reads and writes the stream without ever waiting: browser
// messages go to the session's queue towards the host (HostRelay, written by
// the client session's relay thread, or at once when the host socket has
// room), host messages come from the 16 MiB queue. The announcement and the
// deadlines run on the shared pool; send, admit and the host's close run on
// the client session's thread. Every frame for the host (WT_SESSION, DATA,
// FLOW, STATUS) goes through the relay queue, so nothing here waits for the
// host and WT_SESSION stays first.
//
// Backpressure towards the host: past kWtToHostHigh bytes waiting in the
// relay queue the loop stops reading the stream, so QUIC flow control holds
// the browser back; it reads on once the queue has drained to kWtToHostLow.
//
// Locks: mu_ guards the host queue and the lifecycle; it is taken before the
// admission tables' lock and the relay's lock and is never held while
// anything waits for the host. The reader_ and writer_ state belongs to the
// loop alone.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "executor.h"
#include "h3.h"
#include "host_relay.h"
#include "protocol.h"
#include "timer_service.h"
#include "watermark.h"
#include "wt_admission.h"

namespace lunvo::webtransport {

struct wtListener;

// Limits of the relay.
inline constexpr std::size_t kWtMessageLimit = 1048576;
inline constexpr std::size_t kWtQueueCap = 16777216;
inline constexpr std::size_t kWtPauseAbove = 1048576;
inline constexpr std::size_t kWtResumeAt = 262144;
// Browser messages waiting for the host, as the relay counts them (see
// HostRelay): reading stops above the high mark and resumes at the low one.
// A whole message is read before the check, so the queue holds at most
// kWtToHostHigh + kWtMessageLimit.
inline constexpr std::size_t kWtToHostHigh = 1048576;
inline constexpr std::size_t kWtToHostLow = 262144;

// What a session shares with its server: the admission tables it registers
// in and gives its claim and pending slot back to, the work group its tasks
// and timers count in (the server's Close waits for it), and its deadlines.
struct WtSessionContext {
  std::shared_ptr<WtAdmission> admission;
  std::shared_ptr<WorkGroup> work;
  std::chrono::nanoseconds stream_deadline;
  std::chrono::nanoseconds admit_deadline;
};

class wtSession : public std::enable_shared_from_this<wtSession> {
 public:
  wtSession(std::string id, WtSessionContext context, std::shared_ptr<h3::Session> sess,
            std::string origin, std::shared_ptr<control::HostRelay::Queue> to_host);
  wtSession(const wtSession&) = delete;
  wtSession& operator=(const wtSession&) = delete;

  const std::string& id() const { return id_; }

  // Starts waiting for the browser's stream; returns at once (it runs on
  // the QUIC loop, inside the request handler).
  void open(std::weak_ptr<wtListener> listener);
  // Queues one host message for the browser.
  Status send(control::SharedBytes data);
  void admit();
  // The first close wins; later ones do nothing.
  void close(const std::string& reason, bool notify, std::string_view status);
  // True when the browser has stopped answering: something of ours has
  // waited `after` without a packet from it. A browser that has only been
  // quiet that long (an idle page between keep-alives) is asked for an
  // answer instead, so that a later call can tell. Never waits.
  bool BrowserGone(std::chrono::nanoseconds after);
  // Waits until the frames this session queued for the host are written.
  void AwaitFramesWritten() { to_host_->AwaitWritten(); }

 private:
  void onStream(std::shared_ptr<h3::Stream> stream, bool bidi);
  void onEnd();
  void announce();
  void streamDeadlinePassed();
  void admitTimedOut();
  void hostUnreachable();
  void ended(const Error& error);
  // Pushes a FLOW frame; under mu_ (from to_browser_'s turns).
  void sendFlow(bool paused);
  // Called with mu_ held through `lock`; releases it.
  void closeLocked(std::unique_lock<std::mutex>& lock, const std::string& reason, bool notify,
                   std::string_view status);
  // A one-shot timer whose action runs `fn` on the pool, counted in the
  // server's work group until it has run or been stopped.
  TimerService::TimerId armTimer(std::chrono::nanoseconds delay, void (wtSession::*fn)());
  void stopTimerLocked(std::optional<TimerService::TimerId>& timer);
  // Runs `fn` on the pool, counted in the server's work group.
  void post(void (wtSession::*fn)());
  // Runs `fn` on the QUIC loop if the session still exists then.
  void postToLoop(void (wtSession::*fn)());

  // --- on the loop ---
  // Browser to host: reads until the stream has nothing more, the host's
  // queue is past its high mark or the reading has ended.
  void readSome();
  void resumeReading();
  // A length has been read: checks it and makes the frame the body goes to.
  bool startMessage();
  void forwardMessage();
  void readEnded(const Error& error);
  // Host to browser: writes queued messages until the stream's buffer is
  // full or the queue is empty.
  void writeSome();
  bool takeMessage();
  void messageWritten();

  const std::string id_;
  const WtSessionContext context_;
  const std::shared_ptr<h3::Session> sess_;
  const std::string origin_;
  const std::shared_ptr<control::HostRelay::Queue> to_host_;

  // Set once, on the loop, by the first bidirectional stream; str_ is read
  // only by the work posted after that.
  std::atomic<bool> got_stream_{false};
  std::shared_ptr<h3::Stream> str_;
  // closed_ as the loop sees it without the lock.
  std::atomic<bool> closing_{false};

  std::mutex mu_;
  std::weak_ptr<wtListener> listener_;
  std::deque<control::SharedBytes> queue_;
  // The queue's messages at their charges: FLOW pauses the host above
  // kWtPauseAbove and resumes it at kWtResumeAt.
  Watermark to_browser_{kWtPauseAbove, kWtResumeAt, [this] { sendFlow(true); },
                        [this] { sendFlow(false); }};
  bool relaying_ = false;       // announced: the loop reads and writes
  bool write_posted_ = false;   // a writeSome is on its way to the loop
  bool closed_ = false;
  bool admitted_ = false;
  bool reserved_ = true;
  std::optional<TimerService::TimerId> timer_;          // admission deadline
  std::optional<TimerService::TimerId> stream_timer_;   // stream deadline

  struct Reader {
    std::array<std::uint8_t, 4> header{};
    std::size_t header_got = 0;
    std::optional<control::EncodedFrame> frame;  // the DATA frame the body is read into
    std::size_t size = 0;
    std::size_t got = 0;
    bool held = false;  // the host's queue is past its high mark
    bool done = false;
  } reader_;
  struct Writer {
    control::SharedBytes message;
    std::array<std::uint8_t, 4> header{};
    std::size_t offset = 0;  // into header and message
    bool active = false;
  } writer_;

  std::atomic<std::int64_t> frames_in_{0};
  std::atomic<std::int64_t> frames_out_{0};
  std::atomic<std::int64_t> bytes_in_{0};
  std::atomic<std::int64_t> bytes_out_{0};
};

}  // namespace lunvo::webtransport
