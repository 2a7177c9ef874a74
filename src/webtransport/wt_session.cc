#include "wt_session.h"

#include <array>
#include <thread>

#include "executor.h"
#include "log.h"
#include "protocol_records.h"
#include "wt_server.h"

namespace lunvo {
namespace {

std::uint32_t ReadBigEndian32(const std::array<std::uint8_t, 4>& b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

std::array<std::uint8_t, 4> BigEndian32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

std::string FrameTooLarge(std::uint64_t n) {
  return "frame of " + std::to_string(n) + " bytes (limit " + std::to_string(kWtMessageLimit) +
         ")";
}

// The peer ended things in an orderly way: the end of the stream, a close
// of the session or of the QUIC connection from the browser's side.
bool ClosedByPeer(const Error& e) {
  return e.Is(ErrorCode::kEof) || e.Is(ErrorCode::kPeerClosedSession) ||
         e.Is(ErrorCode::kPeerClosedConnection);
}

}  // namespace

wtSession::wtSession(std::string id, std::shared_ptr<WTServer> server,
                     std::shared_ptr<h3::WtSession> sess, std::string origin)
    : id_(std::move(id)),
      server_(std::move(server)),
      sess_(std::move(sess)),
      origin_(std::move(origin)) {}

// --- work accounting ---

void wtSession::post(void (wtSession::*fn)()) {
  PostCounted(TaskPool::Shared(), server_->work_, [self = shared_from_this(), fn] {
    ((*self).*fn)();
  });
}

void wtSession::spawn(void (wtSession::*fn)()) {
  std::shared_ptr<WorkGroup> work = server_->work_;
  work->Enter();
  std::thread([self = shared_from_this(), work, fn]() mutable {
    ((*self).*fn)();
    // Whatever this session still owns goes before the server may count
    // its work as done.
    self.reset();
    work->Leave();
  }).detach();
}

TimerService::TimerId wtSession::armTimer(std::chrono::nanoseconds delay,
                                          void (wtSession::*fn)()) {
  // The pending timer counts as work; its action only posts (it runs on the
  // timer thread) and hands its count over to the posted task.
  std::shared_ptr<WorkGroup> work = server_->work_;
  work->Enter();
  return TimerService::Shared().Start(delay, [weak = weak_from_this(), work, fn] {
    if (auto self = weak.lock()) self->post(fn);
    work->Leave();
  });
}

void wtSession::stopTimerLocked(std::optional<TimerService::TimerId>& timer) {
  if (!timer) return;
  if (TimerService::Shared().Stop(*timer)) server_->work_->Leave();
  timer.reset();
}

// --- opening ---

void wtSession::open(std::weak_ptr<wtListener> listener) {
  {
    std::lock_guard lock(mu_);
    listener_ = std::move(listener);
    stream_timer_ = armTimer(server_->settings_.stream_deadline, &wtSession::streamDeadlinePassed);
  }
  std::weak_ptr<wtSession> weak = weak_from_this();
  sess_->Watch({
      .on_stream =
          [weak](std::shared_ptr<h3::WtStream> stream, bool bidi) {
            if (auto self = weak.lock()) self->onStream(std::move(stream), bidi);
          },
      .on_end =
          [weak](const Error&) {
            if (auto self = weak.lock()) self->onEnd();
          },
  });
}

// On the QUIC loop, which must never wait for a session that may itself be
// waiting for the host: no lock here. The first bidirectional stream
// carries the session; every other stream is refused with code 0.
void wtSession::onStream(std::shared_ptr<h3::WtStream> stream, bool bidi) {
  if (bidi && !got_stream_.exchange(true)) {
    str_ = std::move(stream);  // read only by the tasks posted from here on
    post(&wtSession::announce);
    return;
  }
  stream->CancelRead(0);
  if (bidi) stream->CancelWrite(0);
}

// The session ended before its stream came: nothing to wait for. Once the
// stream is there, the read and write threads notice the end themselves.
void wtSession::onEnd() {
  if (!got_stream_.load()) post(&wtSession::streamDeadlinePassed);
}

void wtSession::streamDeadlinePassed() {
  std::unique_lock lock(mu_);
  if (got_stream_.load() || closed_) return;
  closeLocked(lock, "no stream opened", false, kStatusClosed);
}

// Registers the session and announces it. Everything from the registration
// to the WT_SESSION frame happens under mu_, so the host hears of the
// session before any DATA, FLOW or STATUS of it.
void wtSession::announce() {
  std::unique_lock lock(mu_);
  stopTimerLocked(stream_timer_);
  if (closed_) return;
  bool registered = false;
  {
    std::lock_guard server_lock(server_->mu_);
    auto listener = listener_.lock();
    if (!server_->closed_ && listener && server_->running_ == listener) {
      server_->sessions_[id_] = shared_from_this();
      registered = true;
    }
  }
  if (!registered) {
    closeLocked(lock, "server stopped", false, kStatusClosed);
    return;
  }
  timer_ = armTimer(server_->settings_.admit_deadline, &wtSession::admitTimedOut);
  log::Info("WebTransport session opened", {{"connectionId", id_}, {"origin", origin_}});
  WTSessionPayload payload{id_, sess_->RemoteAddress(), origin_};
  Status written = server_->writer_.WriteFrame(FrameType::kWtSession, EncodeRecord(payload));
  lock.unlock();
  if (!written) {
    close("host unreachable", false, kStatusClosed);
    return;
  }
  spawn(&wtSession::readLoop);
  spawn(&wtSession::writeLoop);
}

// --- relay ---

void wtSession::readLoop() {
  std::array<std::uint8_t, 4> header;
  for (;;) {
    if (Status st = str_->ReadFull(header); !st) {
      ended(st.error());
      return;
    }
    const std::uint32_t n = ReadBigEndian32(header);
    if (n == 0 || n > kWtMessageLimit) {
      close(FrameTooLarge(n), true, kStatusFailed);
      return;
    }
    // Allocated only now that the length is known to be within the limit.
    auto body = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    std::span<std::uint8_t> message(body.get(), n);
    if (Status st = str_->ReadFull(message); !st) {
      ended(st.error());
      return;
    }
    frames_in_.fetch_add(1);
    bytes_in_.fetch_add(n);
    if (Status st = server_->writer_.WriteDataFrame(id_, message); !st) {
      close("host unreachable", false, kStatusClosed);
      return;
    }
  }
}

void wtSession::writeLoop() {
  for (;;) {
    SharedBytes message;
    {
      std::unique_lock lock(mu_);
      cond_.wait(lock, [this] { return !queue_.empty() || closed_; });
      if (closed_) return;
      message = std::move(queue_.front());
      queue_.pop_front();
    }
    const auto header = BigEndian32(static_cast<std::uint32_t>(message.size()));
    Status st = str_->Write(header);
    if (st) st = str_->Write(message.span());
    if (!st) {
      ended(st.error());
      return;
    }
    frames_out_.fetch_add(1);
    bytes_out_.fetch_add(static_cast<std::int64_t>(message.size()));
    std::lock_guard lock(mu_);
    queued_ -= message.size();
    if (paused_ && !closed_ && queued_ <= kWtResumeAt) {
      paused_ = false;
      sendFlow(false);
    }
  }
}

Status wtSession::send(SharedBytes data) {
  const std::size_t n = data.size();
  if (n == 0 || n > kWtMessageLimit) {
    return Fail("frame of " + std::to_string(n) + " bytes for " + id_ + " (limit " +
                std::to_string(kWtMessageLimit) + ")");
  }
  std::unique_lock lock(mu_);
  if (closed_) return Fail("WebTransport session " + id_ + " is closed");
  if (queued_ + n > kWtQueueCap) {
    closeLocked(lock, "the host kept sending while paused", true, kStatusFailed);
    return Fail("send queue for " + id_ + " is full");
  }
  // The queue keeps the host frame's own buffer: no copy.
  queue_.push_back(std::move(data));
  queued_ += n;
  if (!paused_ && queued_ > kWtPauseAbove) {
    paused_ = true;
    sendFlow(true);
  }
  cond_.notify_one();
  return {};
}

void wtSession::sendFlow(bool paused) {
  FlowPayload payload{id_, paused};
  if (Status st = server_->writer_.WriteFrame(FrameType::kFlow, EncodeRecord(payload)); !st) {
    log::Error("Error sending FLOW", {{"connectionId", id_}, {"error", st.error()}});
  }
}

// --- admission ---

void wtSession::admit() {
  std::unique_lock lock(mu_);
  if (closed_ || admitted_) return;
  admitted_ = true;
  stopTimerLocked(timer_);
  const bool reserved = std::exchange(reserved_, false);
  lock.unlock();
  if (reserved) server_->release();
}

void wtSession::admitTimedOut() {
  std::unique_lock lock(mu_);
  if (admitted_ || closed_) return;
  closeLocked(lock, "no Lunvo handshake in time", true, kStatusFailed);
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
  queue_.clear();
  queued_ = 0;
  stopTimerLocked(timer_);
  stopTimerLocked(stream_timer_);
  const bool reserved = std::exchange(reserved_, false);
  cond_.notify_all();
  lock.unlock();

  // The identifier and the slot are free before the browser hears of the
  // close, so a browser that comes straight back finds them free.
  bool registered = false;
  {
    std::lock_guard server_lock(server_->mu_);
    auto it = server_->sessions_.find(id_);
    server_->claimed_.erase(id_);
    if (it != server_->sessions_.end() && it->second.get() == this) {
      registered = true;
      server_->sessions_.erase(it);
    }
  }
  if (reserved) server_->release();
  // The browser gets the whole reason as far as the close capsule carries
  // it; the host and the log get all of it.
  sess_->Close(0, reason);
  if (!registered) return;
  log::Info("WebTransport session closed",
            {{"connectionId", id_},
             {"reason", reason},
             {"framesIn", frames_in_.load()},
             {"framesOut", frames_out_.load()},
             {"bytesIn", bytes_in_.load()},
             {"bytesOut", bytes_out_.load()}});
  if (!notify) return;
  StatusPayload payload{id_, std::string(status), reason};
  if (Status st = server_->writer_.WriteFrame(FrameType::kStatus, EncodeRecord(payload)); !st) {
    log::Error("Error sending status", {{"connectionId", id_}, {"error", st.error()}});
  }
}

}  // namespace lunvo
