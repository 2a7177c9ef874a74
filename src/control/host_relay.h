// Frames for the host from threads that must never wait for it: the WebRTC
// stack's threads (received messages, local candidates) and the peer
// connections' serial queues (STATUS). Each peer connection has a queue of
// its own; one thread per client session writes the queues to the host in
// turn, one frame at a time, so a host that stops reading stalls only that
// thread.
//
// Bounds: a queue holds at most `data_limit` bytes of received messages not
// yet written to the host (the frame being written included), each counted
// as MessageCharge of its bytes, so that a flood of tiny messages is
// bounded by memory as large ones are. A message that would pass the limit
// is refused, and the connection's owner fails the connection. Control frames are never
// refused: the stack makes them at a rate of its own (a handful per state
// change or gathered candidate), so they add at most a few kilobytes to a
// queue.
//
// A frame pushed while its queue is empty and idle is written at once by the
// pushing thread when that needs no waiting (the writer is free and the
// socket has room; see FrameWriter::TryWriteNow): no hand-over to the relay
// thread, which only takes what had to wait. When the host is busy, the
// relay writes a queue's waiting frames together, in one system call.
//
// Backpressure instead of failure: a queue made with a high and a low mark
// counts its received messages not yet written as a Watermark, and tells
// its owner, through WhenDrained, once they have fallen from above the high
// mark to the low one, so a producer that can hold its source back (a
// WebTransport stream, through QUIC flow control) stops above the high mark
// and goes on from the low one; it never meets the limit.
//
// Order: each queue's frames reach the host in the order they were pushed,
// except that received messages are held back until OpenData (so the STATUS
// that announces the channel comes first) and then released in their order,
// and that frames pushed as kAheadOfMessages (FLOW) pass what is waiting.
//
// One identifier, one order: once a queue is sealed (its connection is
// over), a queue made later for the same identifier writes nothing until
// everything left in the sealed one has been written, so the host hears the
// end of the old connection before anything of the new one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "error.h"
#include "protocol.h"
#include "watermark.h"

namespace lunvo::control {

class HostRelay {
 public:
  class Queue;

  explicit HostRelay(FrameWriter& writer);
  // Frames taken from one queue in one turn of the relay thread.
  static constexpr std::size_t kBatchFrames = 32;
  static constexpr std::size_t kBatchBytes = 512 * 1024;
  HostRelay(const HostRelay&) = delete;
  HostRelay& operator=(const HostRelay&) = delete;
  ~HostRelay();

  // A queue for one connection. When a sealed queue of the same identifier
  // still has frames to write, the new one waits behind it.
  std::shared_ptr<Queue> MakeQueue(std::string connection_id, std::size_t data_limit);
  // The same with marks for WhenDrained (low <= high <= data_limit).
  std::shared_ptr<Queue> MakeQueue(std::string connection_id, std::size_t data_limit,
                                   std::size_t high, std::size_t low);

  // Writes every frame queued so far (as long as the writer lets it: after
  // the session's end its deadline bounds this), then stops the thread.
  // Frames pushed from the moment it is called are dropped.
  void Finish();

 private:
  struct Core;
  // The relay thread; it holds only the core, which outlives the relay.
  static void Run(const std::shared_ptr<Core>& core);

  std::shared_ptr<Core> core_;
  std::thread thread_;
};

class HostRelay::Queue : public std::enable_shared_from_this<Queue> {
 public:
  Queue(std::shared_ptr<Core> core, std::string connection_id, std::size_t data_limit,
        std::size_t high, std::size_t low);
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Queues one received message as a DATA frame. Fails, queueing nothing,
  // when the message's charge would take what is held past the limit,
  // or when no memory is left for it. Never waits for the host. Does
  // nothing once the queue is sealed.
  Status PushData(std::span<const std::uint8_t> data);
  // The same for a DATA frame the caller built (MakeDataFrame); `failure`
  // as for PushFrame.
  Status PushDataFrame(EncodedFrame frame, std::string_view failure = "Error forwarding data");
  enum class Order {
    kInOrder,          // behind everything queued
    kAheadOfMessages,  // behind other such frames, ahead of queued messages and STATUS
  };
  // Queues a control frame; `failure` is the log message when writing it
  // fails ("Error sending status", ...), none when empty.
  // A vital frame that cannot be written is reported to the WhenWriteFails
  // callback, as received messages are.
  void PushFrame(FrameType type, std::span<const std::uint8_t> payload, std::string_view failure,
                 Order order = Order::kInOrder, bool vital = false);
  // Lets received messages through: those held so far, then every later one.
  void OpenData();
  // Ends the queue: received messages whose writing has not started are
  // dropped, the frame given (if any) goes behind what is left, and every
  // later push is ignored. A queue made afterwards for the same identifier
  // writes nothing until this one is empty.
  void Seal();
  void Seal(FrameType type, std::span<const std::uint8_t> payload, std::string_view failure);
  // Waits until every frame of this queue pushed so far has been written
  // (or given up on), so that a frame the caller writes itself next comes
  // after them. Waits for the host as a write does; not for the loop.
  void AwaitWritten();

  // When the received messages waiting have passed the high mark and not
  // yet fallen to the low one, arms fn (in place of one armed before) and
  // returns true: fn runs once, on the thread that writes them down to the
  // low mark or less, without any lock held. Otherwise returns false and
  // keeps nothing. fn must return promptly.
  bool WhenDrained(std::function<void()> fn);
  // True while the received messages waiting have passed the high mark and
  // not yet fallen to the low one: what WhenDrained would arm for.
  bool PastHighMark();

  // Charges of the received messages not yet written to the host.
  std::size_t PendingDataBytesForTest();
  // fn runs once, on the writing thread and without any lock held, the
  // first time writing a received message or a vital frame fails.
  void WhenWriteFails(std::function<void()> fn);

 private:
  friend class HostRelay;
  struct Item {
    EncodedFrame frame;         // empty: the rest of a frame the writer holds
    std::size_t charge = 0;     // a received message's charge, until written
    std::string_view failure;   // a string literal; empty: not logged
    bool vital = false;         // its failure goes to on_write_failed_
  };
  // Under core_->mu.
  void AppendLocked(Item item, Order order = Order::kInOrder);
  void ScheduleLocked();
  Item TakeLocked();
  bool EmptyLocked() const { return ahead_.empty() && items_.empty(); }
  // Queues the item, or writes it at once when nothing of this queue is
  // waiting or being written and the writer can take it without waiting.
  // Takes the lock held through `lock` and may release it meanwhile.
  void PushLocked(std::unique_lock<std::mutex>& lock, Item item, Order order);
  // Counts a received message of `bytes` against the limit at its charge,
  // which it returns; fails, counting nothing, when it would pass the
  // limit. Under core_->mu.
  Result<std::size_t> ReserveLocked(std::size_t bytes);
  void SealLocked(std::unique_lock<std::mutex>& lock, std::optional<Item> last);
  // After a write of this queue's frames has ended: lets the queue waiting
  // behind a sealed one go once this one is done. Under core_->mu.
  void WrittenLocked();
  // Queues or holds a received message (under core_->mu through lock).
  void PushDataLocked(std::unique_lock<std::mutex>& lock, Item item);
  // The drain callback, taken out when it is due.
  std::function<void()> TakeDrainedLocked();
  // Runs the failure callback, once; without the lock.
  void WriteFailed();

  const std::shared_ptr<Core> core_;
  const std::string connection_id_;
  const std::size_t data_limit_;
  // Guarded by core_->mu.
  std::deque<Item> ahead_;
  std::deque<Item> items_;
  std::deque<Item> held_;
  bool data_open_ = false;
  bool sealed_ = false;
  bool blocked_ = false;         // waits behind a sealed queue of the same identifier
  std::vector<std::shared_ptr<Queue>> next_;  // queues waiting behind this sealed one
  bool scheduled_ = false;
  bool relay_writing_ = false;   // the relay thread writes one of its frames
  bool direct_writing_ = false;  // a pushing thread writes one at once
  // Charges of received messages not yet written, against data_limit_ and
  // the marks.
  Watermark waiting_;
  std::function<void()> on_drained_;
  std::function<void()> on_write_failed_;
};

}  // namespace lunvo::control
