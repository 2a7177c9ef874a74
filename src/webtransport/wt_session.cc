#include "wt_session.h"

#include <array>

#include "address_class.h"
#include "big_endian.h"
#include "executor.h"
#include "log.h"
#include "protocol_records.h"

namespace lunvo::webtransport {
using control::EncodeRecord;
using control::FlowPayload;
using control::FrameType;
using control::HostRelay;
using control::kStatusClosed;
using control::kStatusFailed;
using control::MakeDataFrame;
using control::SharedBytes;
using control::StatusPayload;
using control::WTSessionPayload;

namespace {

std::string FrameTooLarge(std::uint64_t n) {
  return "frame of " + std::to_string(n) + " bytes (limit " + std::to_string(kWtMessageLimit) +
         ")";
}

// The host of "host:port" or "[v6]:port".
std::string_view HostOf(std::string_view address) {
  if (address.starts_with('[')) return address.substr(1, address.find(']') - 1);
  return address.substr(0, address.rfind(':'));
}

// The peer ended things in an orderly way: the end of the stream, a close
// of the session or of the QUIC connection from the browser's side.
bool ClosedByPeer(const Error& e) {
  return e.Is(ErrorCode::kEof) || e.Is(ErrorCode::kPeerClosedSession) ||
         e.Is(ErrorCode::kPeerClosedConnection);
}

}  // namespace

wtSession::wtSession(std::string id, WtSessionContext context, std::shared_ptr<h3::Session> sess,
                     std::string origin, std::shared_ptr<HostRelay::Queue> to_host)
    : id_(std::move(id)),
      context_(std::move(context)),
      sess_(std::move(sess)),
      origin_(std::move(origin)),
      to_host_(std::move(to_host)) {}

// --- work accounting ---

void wtSession::post(void (wtSession::*fn)()) {
  PostCounted(TaskPool::Shared(), context_.work,
              [self = shared_from_this(), fn] { ((*self).*fn)(); });
}

// Loop work holds the session weakly: it may be what keeps a closed session
// alive, and the loop ends with its listener, before the server's Close
// waits for its work group.
void wtSession::postToLoop(void (wtSession::*fn)()) {
  str_->Post([weak = weak_from_this(), fn] {
    if (auto self = weak.lock()) ((*self).*fn)();
  });
}

TimerService::TimerId wtSession::armTimer(std::chrono::nanoseconds delay,
                                          void (wtSession::*fn)()) {
  // The pending timer counts as work; its action only posts (it runs on the
  // timer thread) and hands its count over to the posted task.
  std::shared_ptr<WorkGroup> work = context_.work;
  work->Enter();
  return TimerService::Shared().Start(delay, [weak = weak_from_this(), work, fn] {
    if (auto self = weak.lock()) self->post(fn);
    work->Leave();
  });
}

void wtSession::stopTimerLocked(std::optional<TimerService::TimerId>& timer) {
  if (!timer) return;
  if (TimerService::Shared().Stop(*timer)) context_.work->Leave();
  timer.reset();
}

// --- opening ---

void wtSession::open(std::weak_ptr<wtListener> listener) {
  {
    std::lock_guard lock(mu_);
    listener_ = std::move(listener);
    stream_timer_ = armTimer(context_.stream_deadline, &wtSession::streamDeadlinePassed);
  }
  std::weak_ptr<wtSession> weak = weak_from_this();
  sess_->Watch({
      .on_stream =
          [weak](std::shared_ptr<h3::Stream> stream, bool bidi) {
            if (auto self = weak.lock()) self->onStream(std::move(stream), bidi);
          },
      .on_end =
          [weak](const Error&) {
            if (auto self = weak.lock()) self->onEnd();
          },
      // The browser's address changed under the session (a NAT's new
      // mapping, a laptop that changed networks) and the new one answered.
      // Its class only, never the address.
      .on_path_changed =
          [id = id_](const std::string& remote) {
            log::Info("Connection path changed",
                      {{"connectionId", id}, {"addressClass", addressClass(HostOf(remote))}});
          },
  });
}

// On the QUIC loop, which must never wait for a session that may itself be
// waiting for the host: no lock here. The first bidirectional stream
// carries the session; every other stream is refused with code 0.
void wtSession::onStream(std::shared_ptr<h3::Stream> stream, bool bidi) {
  if (bidi && !got_stream_.load()) {
    std::weak_ptr<wtSession> weak = weak_from_this();
    // Armed only by the reads and writes that start after the announcement.
    stream->SetReadiness({
        .on_readable =
            [weak] {
              if (auto self = weak.lock()) self->readSome();
            },
        .on_writable =
            [weak] {
              if (auto self = weak.lock()) self->writeSome();
            },
    });
    // Set before the flag: other threads look at str_ only once they see it.
    str_ = std::move(stream);
    got_stream_.store(true);
    post(&wtSession::announce);
    return;
  }
  stream->CancelRead(0);
  if (bidi) stream->CancelWrite(0);
}

// The session ended before its stream came: nothing to wait for. Once the
// stream is there, its reading and writing notice the end themselves.
void wtSession::onEnd() {
  if (!got_stream_.load()) post(&wtSession::streamDeadlinePassed);
}

void wtSession::streamDeadlinePassed() {
  std::unique_lock lock(mu_);
  if (got_stream_.load() || closed_) return;
  closeLocked(lock, "no stream opened", false, kStatusClosed);
}

// Registers the session and announces it. Everything from the registration
// to queueing the WT_SESSION frame happens under mu_, so the host hears of
// the session before any DATA, FLOW or STATUS of it: those are queued after
// it, on the same queue, and it goes ahead of every DATA and STATUS.
void wtSession::announce() {
  std::unique_lock lock(mu_);
  stopTimerLocked(stream_timer_);
  if (closed_) return;
  if (!context_.admission->Register(id_, shared_from_this(), listener_.lock().get())) {
    closeLocked(lock, "server stopped", false, kStatusClosed);
    return;
  }
  timer_ = armTimer(context_.admit_deadline, &wtSession::admitTimedOut);
  log::Info("WebTransport session opened", {{"connectionId", id_}, {"origin", origin_}});
  // A frame for the host that cannot be written ends the session; the close
  // runs on the pool, since this may come while mu_ is held.
  to_host_->WhenWriteFails([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->post(&wtSession::hostUnreachable);
  });
  WTSessionPayload payload{id_, sess_->RemoteAddress(), origin_};
  // Not logged when it fails: the close record says "host unreachable".
  to_host_->PushFrame(FrameType::kWtSession, EncodeRecord(payload), "",
                      HostRelay::Queue::Order::kAheadOfMessages, true);
  relaying_ = true;
  write_posted_ = true;
  lock.unlock();
  postToLoop(&wtSession::readSome);
  postToLoop(&wtSession::writeSome);
}

void wtSession::hostUnreachable() { close("host unreachable", false, kStatusClosed); }

// --- browser to host, on the loop ---

void wtSession::readSome() {
  Reader& r = reader_;
  while (!r.done && !r.held && !closing_.load()) {
    std::span<std::uint8_t> into =
        r.header_got < r.header.size()
            ? std::span<std::uint8_t>(r.header).subspan(r.header_got)
            : r.frame->DataOfDataFrame(r.size).subspan(r.got);
    auto n = str_->TryRead(into);
    if (!n) {
      readEnded(n.error());
      return;
    }
    if (*n == 0) return;  // on_readable follows
    if (r.header_got < r.header.size()) {
      r.header_got += *n;
      if (r.header_got == r.header.size() && !startMessage()) return;
    } else {
      r.got += *n;
      if (r.got == r.size) forwardMessage();
    }
  }
}

bool wtSession::startMessage() {
  Reader& r = reader_;
  const std::uint32_t n = ReadBigEndian32(r.header);
  if (n == 0 || n > kWtMessageLimit) {
    r.done = true;
    close(FrameTooLarge(n), true, kStatusFailed);
    return false;
  }
  // Allocated only now that the length is known to be within the limit; the
  // body is read straight into the frame for the host.
  auto frame = MakeDataFrame(id_, n);
  if (!frame) {
    r.done = true;
    close(frame.error().text(), true, kStatusFailed);
    return false;
  }
  r.frame = std::move(*frame);
  r.size = n;
  r.got = 0;
  return true;
}

void wtSession::forwardMessage() {
  Reader& r = reader_;
  frames_in_.fetch_add(1);
  bytes_in_.fetch_add(static_cast<std::int64_t>(r.size));
  // A failed write is not logged: it ends the session ("host unreachable").
  Status pushed = to_host_->PushDataFrame(std::move(*r.frame), "");
  r.frame.reset();
  r.header_got = 0;
  r.size = 0;
  r.got = 0;
  if (!pushed) {  // cannot happen below the limit; kept as a guard
    r.done = true;
    close("host unreachable", false, kStatusClosed);
    return;
  }
  if (!to_host_->PastHighMark()) return;
  // The relay calls back from its own thread once it has written down to
  // the low mark: the reading goes on on the loop. Until then the stream's
  // unread bytes hold its flow-control credit.
  std::weak_ptr<h3::Stream> stream = str_;
  r.held = to_host_->WhenDrained([stream, weak = weak_from_this()] {
    if (auto s = stream.lock()) {
      s->Post([weak] {
        if (auto self = weak.lock()) self->resumeReading();
      });
    }
  });
}

void wtSession::resumeReading() {
  reader_.held = false;
  readSome();
}

// The end of reading with the same error a whole-message read would give:
// an end inside a length or a body is a truncation.
void wtSession::readEnded(const Error& error) {
  Reader& r = reader_;
  r.done = true;
  const bool in_header = r.header_got > 0 && r.header_got < r.header.size();
  const bool in_body = r.header_got == r.header.size() && r.got > 0;
  if (error.Is(ErrorCode::kEof) && (in_header || in_body)) {
    ended(in_header ? h3::StreamEndedEarly(r.header_got, r.header.size())
                    : h3::StreamEndedEarly(r.got, r.size));
    return;
  }
  ended(error);
}

// --- host to browser, on the loop ---

void wtSession::writeSome() {
  Writer& w = writer_;
  for (;;) {
    if (closing_.load()) return;
    if (!w.active && !takeMessage()) return;
    const std::span<const std::uint8_t> rest =
        w.offset < w.header.size()
            ? std::span<const std::uint8_t>(w.header).subspan(w.offset)
            : w.message.span().subspan(w.offset - w.header.size());
    auto n = str_->TryWrite(rest);
    if (!n) {
      w = {};
      ended(n.error());
      return;
    }
    if (*n == 0) return;  // on_writable follows
    w.offset += *n;
    if (w.offset == w.header.size() + w.message.size()) messageWritten();
  }
}

bool wtSession::takeMessage() {
  std::lock_guard lock(mu_);
  write_posted_ = false;
  if (closed_ || queue_.empty()) return false;
  Writer& w = writer_;
  w.message = std::move(queue_.front());
  queue_.pop_front();
  w.header = BigEndian32(static_cast<std::uint32_t>(w.message.size()));
  w.offset = 0;
  w.active = true;
  return true;
}

// The message is in the stream's send buffer: it leaves the queue's count.
void wtSession::messageWritten() {
  const std::size_t n = writer_.message.size();
  writer_ = {};
  frames_out_.fetch_add(1);
  bytes_out_.fetch_add(static_cast<std::int64_t>(n));
  std::lock_guard lock(mu_);
  if (closed_) return;
  to_browser_.Release(MessageCharge(n));  // FLOW resumes at the low mark
}

Status wtSession::send(SharedBytes data) {
  const std::size_t n = data.size();
  if (n == 0 || n > kWtMessageLimit) {
    return Fail("frame of " + std::to_string(n) + " bytes for " + id_ + " (limit " +
                std::to_string(kWtMessageLimit) + ")");
  }
  std::unique_lock lock(mu_);
  if (closed_) return Fail("WebTransport session " + id_ + " is closed");
  if (to_browser_.WouldPass(n, kWtQueueCap)) {
    closeLocked(lock, "the host kept sending while paused", true, kStatusFailed);
    return Fail("send queue for " + id_ + " is full");
  }
  // The queue keeps the host frame's own buffer: no copy.
  queue_.push_back(std::move(data));
  to_browser_.Add(n);  // FLOW pauses above the high mark
  // One wake of the loop at a time: the writing takes every message queued
  // by the time it runs.
  const bool wake = relaying_ && !write_posted_;
  if (wake) write_posted_ = true;
  lock.unlock();
  if (wake) postToLoop(&wtSession::writeSome);
  return {};
}

void wtSession::sendFlow(bool paused) {
  FlowPayload payload{id_, paused};
  to_host_->PushFrame(FrameType::kFlow, EncodeRecord(payload), "Error sending FLOW",
                      HostRelay::Queue::Order::kAheadOfMessages);
}

// --- admission ---

void wtSession::admit() {
  std::unique_lock lock(mu_);
  if (closed_ || admitted_) return;
  admitted_ = true;
  stopTimerLocked(timer_);
  const bool reserved = std::exchange(reserved_, false);
  lock.unlock();
  if (reserved) context_.admission->release(id_);
}

void wtSession::admitTimedOut() {
  std::unique_lock lock(mu_);
  if (admitted_ || closed_) return;
  closeLocked(lock, "no Lunvo handshake in time", true, kStatusFailed);
}

bool wtSession::BrowserGone(std::chrono::nanoseconds after) {
  const h3::PeerSilence silence = sess_->Silence();
  if (silence.unanswered_for >= after) return true;
  if (silence.heard_ago >= after) sess_->Probe();
  return false;
}

// --- closing ---

void wtSession::ended(const Error& error) {
  close(ClosedByPeer(error) ? std::string("closed by the peer") : error.text(), true,
        kStatusClosed);
}

void wtSession::close(const std::string& reason, bool notify, std::string_view status) {
  std::unique_lock lock(mu_);
  closeLocked(lock, reason, notify, status);
}

void wtSession::closeLocked(std::unique_lock<std::mutex>& lock, const std::string& reason,
                            bool notify, std::string_view status) {
  if (closed_) {
    lock.unlock();
    return;
  }
  closed_ = true;
  closing_.store(true);
  queue_.clear();
  to_browser_.Reset();
  stopTimerLocked(timer_);
  stopTimerLocked(stream_timer_);
  const bool reserved = std::exchange(reserved_, false);
  lock.unlock();

  const bool registered = context_.admission->Unregister(id_, this);
  if (registered) {
    log::Info("WebTransport session closed",
              {{"connectionId", id_},
               {"reason", reason},
               {"framesIn", frames_in_.load()},
               {"framesOut", frames_out_.load()},
               {"bytesIn", bytes_in_.load()},
               {"bytesOut", bytes_out_.load()}});
  }
  // The host hears the end of this session before anything of a later one
  // with the same identifier: the queue drops the browser's messages that
  // have not started on their way, ends with the STATUS (behind everything
  // of this session already written or being written) and takes nothing
  // more; a queue made later for the identifier waits until it is empty.
  if (registered && notify) {
    StatusPayload payload{id_, std::string(status), reason};
    to_host_->Seal(FrameType::kStatus, EncodeRecord(payload), "Error sending status");
  } else {
    to_host_->Seal();
  }
  // The identifier and the slot are free before the browser hears of the
  // close, so a browser that comes straight back finds them free.
  context_.admission->Unclaim(id_);
  if (reserved) context_.admission->release(id_);
  // The browser gets the whole reason as far as the close capsule carries
  // it; the host and the log get all of it.
  sess_->Close(0, reason);
  // The stream handle goes only after the loop has ended the session: a
  // handle dropped before would reset the stream, and a browser that meets
  // the reset before the close capsule reports the connection lost instead
  // of the close's code and reason.
  if (got_stream_.load()) str_->Post([stream = str_] {});
}

}  // namespace lunvo::webtransport
