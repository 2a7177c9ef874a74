#include "handles.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <future>

#include "h3_wire.h"
#include "quic_connection.h"
#include "quic_endpoint.h"

namespace lunvo::webtransport::h3 {

namespace {
// Far below the smallest stream window (1 MiB), and 16 streams' worth far
// below the connection window (8 MiB), so batching never stalls the peer.
constexpr std::uint64_t kCreditBatch = 64 * 1024;
Error LoopGone() { return Error("connection closed", ErrorCode::kClosed); }

// Waits on cv until pred holds or timeout passes (no limit when timeout is
// nanoseconds::max()). Returns pred().
template <typename Pred>
bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
             std::chrono::nanoseconds timeout, Pred pred) {
  if (timeout == std::chrono::nanoseconds::max()) {
    cv.wait(lock, pred);
    return true;
  }
  return cv.wait_until(lock, std::chrono::steady_clock::now() + timeout, pred);
}
}  // namespace

// --- streams ---

// A handle dropped without finishing its stream would leave the stream open
// for good, holding one of the peer's stream credits: what is unfinished is
// cancelled with code 0, and unread bytes go back to the connection's
// window.
StreamImpl::~StreamImpl() {
  bool stop_reading = false;
  bool stop_writing = false;
  bool release = false;
  bool owed = false;
  {
    std::lock_guard lock(st_->mu);
    if (!st_->read_error) {
      stop_reading = !st_->rfin;
      release = st_->Readable() > 0 || st_->unreported > 0;
      st_->read_error = Error("stream handle dropped", ErrorCode::kClosed);
    }
    if (!st_->write_error && !st_->fin) {
      stop_writing = true;
      st_->write_error = Error("stream handle dropped", ErrorCode::kClosed);
    }
    owed = st_->ReaderDoneLocked();
  }
  if (!stop_reading && !stop_writing && !release && !owed) return;
  loop_.Run([st = st_, stop_reading, stop_writing, release, owed](Connection& c) {
    const std::uint64_t code = WebTransportToHttp3Error(0);
    if (stop_reading || release) c.ShutdownRead(*st, code, stop_reading);
    if (stop_writing) c.ShutdownWrite(st->id, code);
    if (owed) c.ReturnStreamCredit(st->id);
  });
}

void StreamImpl::ReaderDone(std::unique_lock<std::mutex>& lock) {
  if (!st_->ReaderDoneLocked()) return;
  lock.unlock();
  loop_.Run([id = st_->id](Connection& c) { c.ReturnStreamCredit(id); });
  lock.lock();
}

void StreamImpl::PostCredit(std::unique_lock<std::mutex>& lock) {
  st_->credit_queued = true;
  lock.unlock();
  loop_.Run([st = st_](Connection& c) { c.Credit(*st); });
  lock.lock();
}

Result<std::size_t> StreamImpl::Read(std::span<std::uint8_t> buf) {
  if (buf.empty()) return 0;
  std::unique_lock lock(st_->mu);
  if (!st_->ReadableOrDoneLocked()) {
    // Waiting with less than a batch consumed and not yet credited is safe:
    // a batch is far below the smallest window, so the peer still has most
    // of its window and cannot be waiting for that credit. (Crediting here
    // instead cost a wake-up of the loop for nearly every packet.)
    ++st_->readers_waiting;
    st_->cv.wait(lock, [&] { return st_->ReadableOrDoneLocked(); });
    --st_->readers_waiting;
  }
  return TakeLocked(lock, buf);
}

// The same holds here for the uncredited rest of a batch: a reader that
// stops (its consumer is slow) leaves the peer most of its window.
Result<std::size_t> StreamImpl::TryRead(std::span<std::uint8_t> buf) {
  if (buf.empty()) return 0;
  std::unique_lock lock(st_->mu);
  if (!st_->ReadableOrDoneLocked()) {
    st_->want_read = true;
    return 0;
  }
  return TakeLocked(lock, buf);
}

Result<std::size_t> StreamImpl::TakeLocked(std::unique_lock<std::mutex>& lock,
                                           std::span<std::uint8_t> buf) {
  // Bytes that arrived before an error are still delivered, except after a
  // reset, whose data the reset already discarded.
  if (st_->Readable() == 0) {
    // Nothing more will be read: the last partial batch goes back now.
    if (st_->unreported > 0 && !st_->credit_queued) PostCredit(lock);
    if (st_->app_reading) ReaderDone(lock);
    if (st_->read_error) return Fail(*st_->read_error);
    return Fail("end of stream", ErrorCode::kEof);
  }
  const std::size_t n = std::min(buf.size(), st_->Readable());
  std::memcpy(buf.data(), st_->rbuf.data() + st_->rpos, n);
  st_->rpos += n;
  if (st_->rpos == st_->rbuf.size()) {
    st_->rbuf.clear();
    st_->rpos = 0;
  }
  // Flow control follows consumption: the loop extends the peer's credit by
  // what was read here, in batches so that small reads do not each wake it.
  st_->unreported += n;
  if (st_->unreported >= kCreditBatch && !st_->credit_queued) PostCredit(lock);
  return n;
}

Error StreamEndedEarly(std::size_t got, std::size_t want) {
  return Error(
      "stream ended after " + std::to_string(got) + " of " + std::to_string(want) + " bytes",
      ErrorCode::kUnexpectedEof);
}

Status Stream::ReadFull(std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = Read(buf.subspan(got));
    if (!n) {
      if (got > 0 && n.error().Is(ErrorCode::kEof)) return Fail(StreamEndedEarly(got, buf.size()));
      return Fail(n.error());
    }
    got += *n;
  }
  return {};
}

void StreamImpl::WakeWriter(std::unique_lock<std::mutex>& lock) {
  if (st_->write_queued) return;
  st_->write_queued = true;
  lock.unlock();
  loop_.Run([id = st_->id](Connection& c) { c.TakePending(id); });
  lock.lock();
}

Result<std::size_t> StreamImpl::QueueLocked(std::unique_lock<std::mutex>& lock,
                                            std::span<const std::uint8_t> data) {
  if (st_->write_error) return Fail(*st_->write_error);
  if (st_->fin) return Fail("write after end of stream", ErrorCode::kClosed);
  const std::uint64_t queued = st_->unacked.load();
  const std::size_t room = queued < st_->send_limit ? st_->send_limit - queued : 0;
  const std::size_t n = std::min(room, data.size());
  if (n == 0) return 0;
  // A small write joins the last chunk the loop has not taken yet: a run of
  // tiny messages (a 4-byte length, a few bytes of body) then costs one
  // allocation per few kilobytes, not one per write, so the send buffer's
  // byte bound is also a bound on its memory.
  constexpr std::size_t kJoinWrite = 4096, kJoinChunk = 16384;
  if (n <= kJoinWrite && !st_->pending.empty() &&
      st_->pending.back().size() + n <= kJoinChunk) {
    st_->unacked += n;
    std::vector<std::uint8_t>& tail = st_->pending.back();
    tail.insert(tail.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    WakeWriter(lock);
    return n;
  }
  // Room is reserved first and the bytes copied outside the lock, so the
  // loop never waits for a large copy.
  st_->unacked += n;
  lock.unlock();
  std::vector<std::uint8_t> chunk(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  lock.lock();
  if (st_->write_error) return Fail(*st_->write_error);
  st_->pending.push_back(std::move(chunk));
  WakeWriter(lock);
  return n;
}

Status StreamImpl::Write(std::span<const std::uint8_t> data) {
  std::unique_lock lock(st_->mu);
  while (!data.empty()) {
    if (st_->unacked.load() >= st_->send_limit && !st_->write_error) {
      // Counted before the check under the lock, so the loop's wake after
      // an acknowledgement cannot slip in between.
      ++st_->writers_waiting;
      st_->cv.wait(lock, [&] { return st_->write_error || st_->fin || st_->WriterMayGo(); });
      --st_->writers_waiting;
    }
    auto n = QueueLocked(lock, data);
    if (!n) return Fail(n.error());
    data = data.subspan(*n);
  }
  return {};
}

Result<std::size_t> StreamImpl::TryWrite(std::span<const std::uint8_t> data) {
  if (data.empty()) return 0;
  std::unique_lock lock(st_->mu);
  // Armed before the room is looked at (see StreamState::want_write); a
  // wake that then finds room already taken only costs a TryWrite.
  st_->want_write.store(true);
  auto n = QueueLocked(lock, data);
  if (!n || *n > 0) st_->want_write.store(false);
  return n;
}

void StreamImpl::SetReadiness(Readiness callbacks) {
  std::lock_guard lock(st_->mu);
  st_->ready = std::move(callbacks);
}

bool StreamImpl::Post(std::function<void()> fn) {
  return loop_.mailbox->Post(
      [fn = std::move(fn)](Endpoint&) { Connection::RunCallback([&] { fn(); }); });
}

Status StreamImpl::CloseWrite() {
  std::unique_lock lock(st_->mu);
  if (st_->write_error) return Fail(*st_->write_error);
  st_->fin = true;
  WakeWriter(lock);
  return {};
}

void StreamImpl::CancelRead(std::uint32_t code) {
  bool stop = false;
  {
    std::unique_lock lock(st_->mu);
    if (st_->app_reading) ReaderDone(lock);
    if (st_->read_error) return;
    const bool unread = st_->Readable() > 0 || st_->unreported > 0;
    if (st_->rfin && !unread) return;
    stop = !st_->rfin;
    st_->read_error = Error("reading cancelled", ErrorCode::kClosed);
    st_->cv.notify_all();
  }
  // Bytes that arrived and will never be read go back to the connection's
  // window; STOP_SENDING only while the peer may still send.
  loop_.Run([st = st_, code, stop](Connection& c) {
    c.ShutdownRead(*st, WebTransportToHttp3Error(code), stop);
  });
}

void StreamImpl::CancelWrite(std::uint32_t code) {
  {
    std::lock_guard lock(st_->mu);
    if (st_->write_error) return;
    st_->write_error = Error("writing cancelled", ErrorCode::kClosed);
    st_->cv.notify_all();
  }
  loop_.Run(
      [id = st_->id, code](Connection& c) { c.ShutdownWrite(id, WebTransportToHttp3Error(code)); });
}

// --- sessions ---

Result<std::shared_ptr<Stream>> SessionImpl::Accept(bool bidi, std::chrono::nanoseconds timeout) {
  std::unique_lock lock(st_->mu);
  auto& queue = bidi ? st_->bidi : st_->uni;
  const bool ready = WaitFor(st_->cv, lock, timeout, [&] { return !queue.empty() || st_->ended; });
  if (!queue.empty()) {
    auto stream = std::move(queue.front());
    queue.pop_front();
    return std::shared_ptr<Stream>(std::make_shared<StreamImpl>(std::move(stream), loop_));
  }
  if (st_->ended) return Fail(*st_->ended);
  (void)ready;
  return Fail("no stream within the deadline", ErrorCode::kTimeout);
}

Result<std::shared_ptr<Stream>> SessionImpl::AcceptBidiStream(std::chrono::nanoseconds timeout) {
  return Accept(true, timeout);
}

Result<std::shared_ptr<Stream>> SessionImpl::AcceptUniStream(std::chrono::nanoseconds timeout) {
  return Accept(false, timeout);
}

Result<std::shared_ptr<Stream>> SessionImpl::Open(bool bidi) {
  auto promise = std::make_shared<std::promise<Result<std::shared_ptr<StreamState>>>>();
  auto future = promise->get_future();
  const bool posted = loop_.Run([promise, bidi, id = st_->id](Connection& c) {
    promise->set_value(c.OpenWebTransportStream(id, bidi));
  });
  // A task dropped because the connection went away never sets the promise;
  // with the task its only holder, dropping it fails the wait at once.
  promise.reset();
  if (!posted || future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::lock_guard lock(st_->mu);
    return Fail(st_->ended.value_or(LoopGone()));
  }
  Result<std::shared_ptr<StreamState>> st = Fail(LoopGone());
  try {
    st = future.get();
  } catch (const std::future_error&) {
    // The loop dropped the task: the connection is gone.
    std::lock_guard lock(st_->mu);
    return Fail(st_->ended.value_or(LoopGone()));
  }
  if (!st) return Fail(st.error());
  return std::shared_ptr<Stream>(std::make_shared<StreamImpl>(std::move(*st), loop_));
}

void SessionImpl::Watch(SessionEvents events) {
  std::function<void(const Error&)> on_end;
  Error why;
  {
    std::lock_guard lock(st_->mu);
    if (st_->events) return;
    st_->events = std::move(events);
    if (st_->ended) {
      why = *st_->ended;
      on_end = std::exchange(st_->events->on_end, nullptr);
    }
  }
  if (on_end) {
    on_end(why);
    return;
  }
  // If the connection is gone before this runs, its end ends the session
  // and calls on_end from there.
  loop_.Run([st = st_](Connection& c) { c.DeliverWaitingStreams(st); });
}

Result<std::shared_ptr<Stream>> SessionImpl::OpenBidiStream() { return Open(true); }
Result<std::shared_ptr<Stream>> SessionImpl::OpenUniStream() { return Open(false); }

void SessionImpl::Probe() {
  loop_.Run([](Connection& c) { c.ProbePeer(); });
}

void SessionImpl::Close(std::uint32_t code, std::string_view reason) {
  loop_.Run([id = st_->id, code, reason = std::string(reason)](Connection& c) {
    c.CloseSession(id, code, reason);
  });
}

Error SessionImpl::Wait(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(st_->mu);
  if (!WaitFor(st_->cv, lock, timeout, [&] { return st_->ended.has_value(); })) {
    return Error("session still open", ErrorCode::kTimeout);
  }
  return *st_->ended;
}

std::optional<SessionCloseInfo> SessionImpl::PeerClose() const {
  std::lock_guard lock(st_->mu);
  return st_->peer_close;
}

}  // namespace lunvo::webtransport::h3
