// Test doubles for the WebTransport server: the host's end of the control
// socket, and a scripted browser session and stream behind the platform
// interfaces, so the relay's rules can be driven step by step.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "h3.h"
#include "protocol.h"
#include "protocol_records.h"
#include "unique_fd.h"

namespace lunvo::wt_testing {
using namespace lunvo::control;
using namespace lunvo::webtransport;

using namespace std::chrono_literals;
inline constexpr auto kWait = 10s;

// The host: a FrameWriter for the server on one end of a socket pair, and a
// thread collecting every frame that arrives at the other.
class HostEnd {
 public:
  HostEnd() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ours_.reset(fds[0]);
    host_.reset(fds[1]);
    writer_ = std::make_unique<FrameWriter>(ours_.get());
    reader_ = std::thread([this] { Read(); });
  }
  ~HostEnd() {
    ResumeReading();
    ::shutdown(host_.get(), SHUT_RDWR);
    ::shutdown(ours_.get(), SHUT_RDWR);
    reader_.join();
  }

  FrameWriter& writer() { return *writer_; }

  // The host stops taking frames: every later write fails.
  void Hangup() { ::shutdown(host_.get(), SHUT_RDWR); }
  // The host stops reading for a while: once the socket's buffer is full,
  // writes to it wait.
  void HoldReading() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  void ResumeReading() {
    std::lock_guard lock(mu_);
    holding_ = false;
    cv_.notify_all();
  }

  // Waits for the next frame not yet taken; nullopt on timeout.
  std::optional<Frame> Next(std::chrono::nanoseconds timeout = kWait) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return taken_ < frames_.size(); })) return std::nullopt;
    return frames_[taken_++];
  }
  // The next frame, which must be of this type and decode as R.
  template <typename R>
  R Expect(FrameType type, std::chrono::nanoseconds timeout = kWait) {
    auto f = Next(timeout);
    EXPECT_TRUE(f.has_value()) << "no frame";
    if (!f) return R{};
    EXPECT_EQ(f->type, static_cast<std::uint8_t>(type));
    auto r = DecodeRecord<R>(f->payload.span());
    EXPECT_TRUE(r.has_value());
    return r ? *r : R{};
  }
  // True when no further frame arrives within `quiet`.
  bool Silent(std::chrono::nanoseconds quiet = 300ms) { return !Next(quiet).has_value(); }

 private:
  void Read() {
    FrameReader reader(host_.get());
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !holding_; });
      }
      auto f = reader.ReadFrame();
      if (!f) return;
      std::lock_guard lock(mu_);
      frames_.push_back(*f);
      cv_.notify_all();
    }
  }

  UniqueFd ours_, host_;
  std::unique_ptr<FrameWriter> writer_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Frame> frames_;
  std::size_t taken_ = 0;
  bool holding_ = false;
};

// A DATA frame's identifier and bytes.
inline std::pair<std::string, std::vector<std::uint8_t>> DataOf(const Frame& f) {
  auto d = ParseDataFrame(f.payload);
  EXPECT_TRUE(d.has_value());
  if (!d) return {};
  return {d->connection_id, {d->data.span().begin(), d->data.span().end()}};
}

// Host bytes as the DATA frame's shared buffer would carry them.
inline SharedBytes Shared(std::vector<std::uint8_t> bytes) {
  auto owner = std::make_shared<std::vector<std::uint8_t>>(std::move(bytes));
  std::shared_ptr<const std::uint8_t[]> alias(owner, owner->data());
  return SharedBytes(alias, {owner->data(), owner->size()});
}

// The QUIC loop of a fake stream: one thread that runs posted work and the
// readiness callbacks, one at a time and in order. The thread holds only the
// shared state, so a callback may drop the last reference to the loop.
class FakeLoop {
 public:
  FakeLoop() : thread_([st = state_] { Run(*st); }) {}
  ~FakeLoop() {
    {
      std::lock_guard lock(state_->mu);
      state_->stopping = true;
      state_->cv.notify_all();
    }
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  bool Post(std::function<void()> fn) {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return false;
    state_->tasks.push_back(std::move(fn));
    state_->cv.notify_all();
    return true;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
  };
  static void Run(State& st) {
    std::unique_lock lock(st.mu);
    for (;;) {
      st.cv.wait(lock, [&] { return !st.tasks.empty() || st.stopping; });
      if (st.tasks.empty()) return;
      auto fn = std::move(st.tasks.front());
      st.tasks.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

// A browser stream the test scripts: it feeds the bytes the browser "sent"
// (or an error ending the reading side), and sees what the server wrote.
// Its non-blocking side calls back on a loop of its own, as the real layer
// does on the QUIC loop.
class FakeStream : public h3::Stream {
 public:
  std::uint64_t id() const override { return 0; }

  Result<std::size_t> TryRead(std::span<std::uint8_t> buf) override {
    std::lock_guard lock(mu_);
    if (in_.empty() && !in_end_) {
      want_read_ = true;
      return 0;
    }
    if (in_.empty()) return Fail(*in_end_);
    const std::size_t n = std::min(buf.size(), in_.size());
    std::copy_n(in_.begin(), n, buf.begin());
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  // Takes what the test lets through; nothing is a blocked writer.
  Result<std::size_t> TryWrite(std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mu_);
    if (out_error_) return Fail(*out_error_);
    const std::size_t n = std::min(write_budget_, data.size());
    writers_waiting_ = n == 0 ? 1 : 0;
    if (n == 0) {
      want_write_ = true;
      cv_.notify_all();
      return 0;
    }
    write_budget_ -= n;
    out_.insert(out_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    cv_.notify_all();
    return n;
  }
  void SetReadiness(Readiness callbacks) override {
    std::lock_guard lock(mu_);
    ready_ = std::move(callbacks);
  }
  bool Post(std::function<void()> fn) override { return loop_.Post(std::move(fn)); }

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !in_.empty() || in_end_; });
    if (in_.empty()) return Fail(*in_end_);
    const std::size_t n = std::min(buf.size(), in_.size());
    std::copy_n(in_.begin(), n, buf.begin());
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }
  // Waits while the test holds writes back.
  Status Write(std::span<const std::uint8_t> data) override {
    std::unique_lock lock(mu_);
    ++writers_waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return write_budget_ >= data.size() || out_error_; });
    --writers_waiting_;
    if (out_error_) return Fail(*out_error_);
    write_budget_ -= data.size();
    out_.insert(out_.end(), data.begin(), data.end());
    cv_.notify_all();
    return {};
  }
  Status CloseWrite() override { return {}; }
  void CancelRead(std::uint32_t code) override {
    std::lock_guard lock(mu_);
    cancelled_read_ = code;
    if (!in_end_) in_end_ = Error("reading cancelled", ErrorCode::kClosed);
    cv_.notify_all();
  }
  void CancelWrite(std::uint32_t code) override {
    std::lock_guard lock(mu_);
    cancelled_write_ = code;
    if (!out_error_) out_error_ = Error("writing cancelled", ErrorCode::kClosed);
    cv_.notify_all();
  }

  // The browser's side.
  void Send(std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mu_);
    in_.insert(in_.end(), bytes.begin(), bytes.end());
    cv_.notify_all();
    WakeReaderLocked();
  }
  void SendMessage(std::span<const std::uint8_t> body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    const std::uint8_t header[4] = {static_cast<std::uint8_t>(n >> 24),
                                    static_cast<std::uint8_t>(n >> 16),
                                    static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    Send(header);
    Send(body);
  }
  // Ends what the server reads with this error (after the bytes sent).
  void EndReading(Error e) {
    std::lock_guard lock(mu_);
    if (!in_end_) in_end_ = std::move(e);
    cv_.notify_all();
    WakeReaderLocked();
  }
  void FailWrites(Error e) {
    std::lock_guard lock(mu_);
    if (!out_error_) out_error_ = std::move(e);
    cv_.notify_all();
    WakeWriterLocked();
  }
  // From now on writes block until AllowWrites lets bytes through.
  void HoldWrites() {
    std::lock_guard lock(mu_);
    write_budget_ = 0;
  }
  // Lets this many more bytes through.
  void AllowWrites(std::size_t bytes) {
    std::lock_guard lock(mu_);
    write_budget_ += bytes;
    cv_.notify_all();
    WakeWriterLocked();
  }
  // Waits until the server has written n bytes in all, or a writer is
  // blocked with fewer.
  std::vector<std::uint8_t> WaitWritten(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWait, [&] { return out_.size() >= n; });
    return out_;
  }
  bool WaitWriterBlocked() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return writers_waiting_ > 0; });
  }
  // Bytes the browser sent that the server has not read.
  std::size_t unread() {
    std::lock_guard lock(mu_);
    return in_.size();
  }
  // Runs fn on the stream's loop and waits for it: false when the loop did
  // not get to it in time.
  bool OnLoop(std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    Post([fn = std::move(fn), done] {
      fn();
      done->set_value();
    });
    return ran.wait_for(kWait) == std::future_status::ready;
  }
  std::optional<std::uint32_t> CancelledRead() {
    std::lock_guard lock(mu_);
    return cancelled_read_;
  }
  std::optional<std::uint32_t> CancelledWrite() {
    std::lock_guard lock(mu_);
    return cancelled_write_;
  }

 private:
  // An armed callback goes to the loop, once.
  void WakeReaderLocked() {
    if (std::exchange(want_read_, false) && ready_.on_readable) loop_.Post(ready_.on_readable);
  }
  void WakeWriterLocked() {
    if (std::exchange(want_write_, false) && ready_.on_writable) loop_.Post(ready_.on_writable);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Readiness ready_;
  bool want_read_ = false;
  bool want_write_ = false;
  std::deque<std::uint8_t> in_;
  std::optional<Error> in_end_;
  std::vector<std::uint8_t> out_;
  std::optional<Error> out_error_;
  std::size_t write_budget_ = SIZE_MAX / 2;
  int writers_waiting_ = 0;
  std::optional<std::uint32_t> cancelled_read_, cancelled_write_;
  FakeLoop loop_;  // last: it stops before the rest goes
};

// A browser session the test scripts: it hands streams to the watcher on
// request, and records the server's close.
class FakeSession : public h3::Session {
 public:
  std::uint64_t id() const override { return 0; }
  Result<std::shared_ptr<h3::Stream>> AcceptBidiStream(std::chrono::nanoseconds) override {
    return Fail("use Watch");
  }
  Result<std::shared_ptr<h3::Stream>> AcceptUniStream(std::chrono::nanoseconds) override {
    return Fail("use Watch");
  }
  void Watch(h3::SessionEvents events) override {
    std::lock_guard lock(mu_);
    events_ = std::move(events);
    cv_.notify_all();
  }
  Result<std::shared_ptr<h3::Stream>> OpenBidiStream() override { return Fail("not here"); }
  Result<std::shared_ptr<h3::Stream>> OpenUniStream() override { return Fail("not here"); }
  std::string RemoteAddress() const override { return "192.0.2.7:50123"; }
  // What the browser's answers look like; the test sets them.
  h3::PeerSilence Silence() const override {
    std::lock_guard lock(mu_);
    return silence_;
  }
  void Probe() override {
    std::lock_guard lock(mu_);
    ++probes_;
  }
  void SetSilence(h3::PeerSilence silence) {
    std::lock_guard lock(mu_);
    silence_ = silence;
  }
  int probes() {
    std::lock_guard lock(mu_);
    return probes_;
  }
  // The browser's address changes under the session.
  void ChangePath(const std::string& remote) {
    std::function<void(const std::string&)> changed;
    {
      std::lock_guard lock(mu_);
      if (events_) changed = events_->on_path_changed;
    }
    if (changed) changed(remote);
  }
  void Close(std::uint32_t code, std::string_view reason) override {
    std::vector<std::shared_ptr<FakeStream>> streams;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = SessionCloseInfo{code, std::string(reason)};
      streams = streams_;
      cv_.notify_all();
    }
    // Closing a session ends its streams, as the real layer does.
    for (auto& s : streams) {
      s->EndReading(Error("session closed", ErrorCode::kClosed));
      s->FailWrites(Error("session closed", ErrorCode::kClosed));
    }
  }
  Error Wait(std::chrono::nanoseconds) override { return Error("not here"); }
  std::optional<h3::SessionCloseInfo> PeerClose() const override { return std::nullopt; }

  // The browser opens a stream.
  std::shared_ptr<FakeStream> OpenStream(bool bidi) {
    auto s = std::make_shared<FakeStream>();
    std::function<void(std::shared_ptr<h3::Stream>, bool)> on_stream;
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, kWait, [&] { return events_.has_value(); });
      streams_.push_back(s);
      on_stream = events_ ? events_->on_stream : nullptr;
    }
    if (on_stream) on_stream(s, bidi);
    return s;
  }
  // The session ends on the browser's side before any stream.
  void End(const Error& why) {
    std::function<void(const Error&)> on_end;
    {
      std::lock_guard lock(mu_);
      if (events_) on_end = std::exchange(events_->on_end, nullptr);
    }
    if (on_end) on_end(why);
  }
  // Waits for the server's close; nullopt if none came.
  std::optional<h3::SessionCloseInfo> WaitClosed(std::chrono::nanoseconds timeout = kWait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return closed_.has_value(); });
    return closed_;
  }

 private:
  using SessionCloseInfo = h3::SessionCloseInfo;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<h3::SessionEvents> events_;
  std::vector<std::shared_ptr<FakeStream>> streams_;
  std::optional<SessionCloseInfo> closed_;
  h3::PeerSilence silence_;
  int probes_ = 0;
};

}  // namespace lunvo::wt_testing
