// The handles callers hold (Stream, Session): they work on the shared
// state under its mutex and hand whatever needs the connection to the loop
// through its mailbox.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "h3.h"
#include "mailbox.h"
#include "shared_state.h"

namespace lunvo::webtransport::h3 {

class StreamImpl final : public Stream {
 public:
  StreamImpl(std::shared_ptr<StreamState> st, LoopRef loop)
      : st_(std::move(st)), loop_(std::move(loop)) {}
  ~StreamImpl() override;
  std::uint64_t id() const override { return static_cast<std::uint64_t>(st_->id); }
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override;
  Status Write(std::span<const std::uint8_t> data) override;
  Status CloseWrite() override;
  void CancelRead(std::uint32_t code) override;
  void CancelWrite(std::uint32_t code) override;
  Result<std::size_t> TryRead(std::span<std::uint8_t> buf) override;
  Result<std::size_t> TryWrite(std::span<const std::uint8_t> data) override;
  void SetReadiness(Readiness callbacks) override;
  bool Post(std::function<void()> fn) override;
  // The state behind this handle (tests look at it).
  const std::shared_ptr<StreamState>& state() const { return st_; }
  const LoopRef& loop() const { return loop_; }

 private:
  // The reader is done: gives the peer its stream credit back if owed.
  void ReaderDone(std::unique_lock<std::mutex>& lock);
  void WakeWriter(std::unique_lock<std::mutex>& lock);
  void PostCredit(std::unique_lock<std::mutex>& lock);
  // Read's and TryRead's common end, with something readable or the end
  // reached: copies what is there, or reports the end.
  Result<std::size_t> TakeLocked(std::unique_lock<std::mutex>& lock, std::span<std::uint8_t> buf);
  // Queues as much of data as the send buffer has room for (at most its
  // whole room); returns how much, or the stream's error.
  Result<std::size_t> QueueLocked(std::unique_lock<std::mutex>& lock,
                                  std::span<const std::uint8_t> data);
  std::shared_ptr<StreamState> st_;
  LoopRef loop_;
};

class SessionImpl final : public Session {
 public:
  SessionImpl(std::shared_ptr<SessionState> st, LoopRef loop)
      : st_(std::move(st)), loop_(std::move(loop)) {}
  std::uint64_t id() const override { return static_cast<std::uint64_t>(st_->id); }
  Result<std::shared_ptr<Stream>> AcceptBidiStream(std::chrono::nanoseconds timeout) override;
  Result<std::shared_ptr<Stream>> AcceptUniStream(std::chrono::nanoseconds timeout) override;
  void Watch(SessionEvents events) override;
  Result<std::shared_ptr<Stream>> OpenBidiStream() override;
  Result<std::shared_ptr<Stream>> OpenUniStream() override;
  std::string RemoteAddress() const override { return st_->remote_address; }
  PeerSilence Silence() const override { return st_->peer->Read(); }
  void Probe() override;
  void Close(std::uint32_t code, std::string_view reason) override;
  Error Wait(std::chrono::nanoseconds timeout) override;
  std::optional<SessionCloseInfo> PeerClose() const override;
  // The state behind this handle (tests look at it).
  const std::shared_ptr<SessionState>& state() const { return st_; }

 private:
  Result<std::shared_ptr<Stream>> Accept(bool bidi, std::chrono::nanoseconds timeout);
  Result<std::shared_ptr<Stream>> Open(bool bidi);
  std::shared_ptr<SessionState> st_;
  LoopRef loop_;
};

}  // namespace lunvo::webtransport::h3
