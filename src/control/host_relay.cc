#include "host_relay.h"

#include <algorithm>
#include <map>
#include <utility>

#include "log.h"

namespace lunvo::control {

// Shared by the relay, its thread and every queue, so a queue that outlives
// the relay (held by a late callback) finds it stopped instead of gone.
struct HostRelay::Core {
  explicit Core(FrameWriter& w) : writer(w) {}
  FrameWriter& writer;
  std::mutex mu;
  std::condition_variable cv;
  // Signalled whenever a write of a queue's frames has ended.
  std::condition_variable written;
  // Queues with frames to write, in turn.
  std::deque<std::shared_ptr<Queue>> ready;
  // Pushing threads writing a frame at once; the relay stops only when none
  // is left, so nobody writes once Finish has returned.
  int direct_writers = 0;
  // Sealed queues with frames left, by identifier: a queue made for the
  // identifier meanwhile waits behind the latest of them.
  std::map<std::string, std::weak_ptr<Queue>, std::less<>> sealed;
  bool stopping = false;
  bool stopped = false;
};

HostRelay::HostRelay(FrameWriter& writer)
    : core_(std::make_shared<Core>(writer)), thread_([core = core_] { Run(core); }) {}

HostRelay::~HostRelay() { Finish(); }

std::shared_ptr<HostRelay::Queue> HostRelay::MakeQueue(std::string connection_id,
                                                       std::size_t data_limit) {
  return MakeQueue(std::move(connection_id), data_limit, data_limit, data_limit);
}

std::shared_ptr<HostRelay::Queue> HostRelay::MakeQueue(std::string connection_id,
                                                       std::size_t data_limit, std::size_t high,
                                                       std::size_t low) {
  auto queue = std::make_shared<Queue>(core_, connection_id, data_limit, high, low);
  std::lock_guard lock(core_->mu);
  if (auto it = core_->sealed.find(connection_id); it != core_->sealed.end()) {
    if (auto before = it->second.lock()) {
      queue->blocked_ = true;
      before->next_.push_back(queue);  // waits behind the sealed one
    }
  }
  return queue;
}

void HostRelay::Finish() {
  {
    std::lock_guard lock(core_->mu);
    core_->stopping = true;
  }
  core_->cv.notify_all();
  if (!thread_.joinable()) return;
  // A callback on the relay thread may drop the last reference to the
  // relay's owner: the thread cannot wait for itself, and ends on its own.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

// Takes the waiting frames of the queue whose turn it is (up to a batch)
// and writes them together without the lock; a queue with more frames goes
// to the back of the line.
void HostRelay::Run(const std::shared_ptr<Core>& shared) {
  Core& core = *shared;
  std::unique_lock lock(core.mu);
  std::vector<Queue::Item> batch;
  std::vector<std::span<const std::uint8_t>> spans;
  for (;;) {
    core.cv.wait(
        lock, [&] { return !core.ready.empty() || (core.stopping && core.direct_writers == 0); });
    if (core.ready.empty()) break;
    std::shared_ptr<Queue> queue = std::move(core.ready.front());
    core.ready.pop_front();
    std::size_t bytes = 0;
    while (!queue->EmptyLocked() && batch.size() < kBatchFrames && bytes < kBatchBytes) {
      batch.push_back(queue->TakeLocked());
      bytes += batch.back().frame.size;
    }
    queue->relay_writing_ = true;
    queue->scheduled_ = !queue->EmptyLocked();
    if (queue->scheduled_) core.ready.push_back(queue);
    lock.unlock();
    spans.clear();
    for (const auto& item : batch) spans.push_back(item.frame.span());
    bool vital = false;
    for (const auto& item : batch) vital = vital || item.vital;
    if (auto st = core.writer.WriteEncoded(spans); !st) {
      if (!batch.front().failure.empty()) {
        log::Error(batch.front().failure,
                   {{"connectionId", queue->connection_id_}, {"error", st.error()}});
      }
      if (vital) queue->WriteFailed();
    }
    std::size_t written = 0;
    for (const auto& item : batch) written += item.charge;
    batch.clear();  // the frames' memory goes before the lock is taken again
    lock.lock();
    queue->relay_writing_ = false;
    queue->waiting_.Release(written);
    queue->WrittenLocked();
    if (auto drained = queue->TakeDrainedLocked()) {
      lock.unlock();
      drained();
      lock.lock();
    }
  }
  core.stopped = true;
  core.written.notify_all();
}

HostRelay::Queue::Queue(std::shared_ptr<Core> core, std::string connection_id,
                        std::size_t data_limit, std::size_t high, std::size_t low)
    : core_(std::move(core)),
      connection_id_(std::move(connection_id)),
      data_limit_(data_limit),
      waiting_(high, low) {}

void HostRelay::Queue::AppendLocked(Item item, Order order) {
  // Once the relay has stopped nothing writes frames any more, and a queue
  // in the line would keep itself and the relay's core alive for good.
  if (core_->stopped) return;
  (order == Order::kAheadOfMessages ? ahead_ : items_).push_back(std::move(item));
  ScheduleLocked();
}

// A queue whose frame a pushing thread is writing is scheduled by that
// thread when it is done, so the relay cannot write a later frame first.
void HostRelay::Queue::ScheduleLocked() {
  if (core_->stopped || blocked_ || scheduled_ || direct_writing_ || EmptyLocked()) return;
  scheduled_ = true;
  core_->ready.push_back(shared_from_this());  // kept alive until written
  core_->cv.notify_one();
}

void HostRelay::Queue::PushLocked(std::unique_lock<std::mutex>& lock, Item item, Order order) {
  if (blocked_ || scheduled_ || relay_writing_ || direct_writing_ || !EmptyLocked()) {
    AppendLocked(std::move(item), order);
    return;
  }
  direct_writing_ = true;
  ++core_->direct_writers;
  lock.unlock();
  auto attempt = core_->writer.TryWriteNow(item.frame);
  if (!attempt) {
    if (!item.failure.empty()) {
      log::Error(item.failure, {{"connectionId", connection_id_}, {"error", attempt.error()}});
    }
    if (item.vital) WriteFailed();
  }
  const std::size_t charge = item.charge;
  const std::string_view failure = item.failure;
  const bool vital = item.vital;
  const bool busy = attempt && *attempt == FrameWriter::Attempt::kBusy;
  const bool started = attempt && *attempt == FrameWriter::Attempt::kStarted;
  if (!busy) item = {};  // written (or failed): its memory goes now
  lock.lock();
  direct_writing_ = false;
  if (--core_->direct_writers == 0) core_->cv.notify_all();
  if (busy) {
    // Nothing went out: the frame waits ahead of whatever came meanwhile.
    (order == Order::kAheadOfMessages ? ahead_ : items_).push_front(std::move(item));
  } else if (started) {
    // The rest of a frame the socket took only in part is written first by
    // whoever writes next; an empty frame makes the relay do it. It stands
    // for the frame: the same failure text and vitality, and the message
    // counts against the bound until then.
    ahead_.push_front(Item{EncodedFrame{}, charge, failure, vital});
  } else {
    waiting_.Release(charge);
  }
  WrittenLocked();
  ScheduleLocked();
  if (auto drained = TakeDrainedLocked()) {
    lock.unlock();
    drained();
    lock.lock();
  }
}

Result<std::size_t> HostRelay::Queue::ReserveLocked(std::size_t bytes) {
  if (waiting_.WouldPass(bytes, data_limit_)) {
    return Fail(
        "the host is not reading: " + std::to_string(waiting_.level() + MessageCharge(bytes)) +
        " bytes of received messages held (limit " + std::to_string(data_limit_) + ")");
  }
  return waiting_.Add(bytes);
}

Status HostRelay::Queue::PushData(std::span<const std::uint8_t> data) {
  std::size_t charge = 0;
  {
    std::lock_guard lock(core_->mu);
    // The session or the connection is over: nobody to tell.
    if (core_->stopping || sealed_) return {};
    // Reserved while the frame is built.
    auto reserved = ReserveLocked(data.size());
    if (!reserved) return Fail(reserved.error());
    charge = *reserved;
  }
  auto frame = EncodeDataFrame(connection_id_, data);
  std::unique_lock lock(core_->mu);
  if (!frame) {
    waiting_.Release(charge);
    return Fail(frame.error());
  }
  PushDataLocked(lock, Item{std::move(*frame), charge, "Error forwarding data", true});
  return {};
}

Status HostRelay::Queue::PushDataFrame(EncodedFrame frame, std::string_view failure) {
  // The DATA frame: length, type, identifier length, identifier, data.
  const std::size_t bytes = frame.size - 7 - connection_id_.size();
  std::unique_lock lock(core_->mu);
  if (core_->stopping || sealed_) return {};
  auto charge = ReserveLocked(bytes);
  if (!charge) return Fail(charge.error());
  PushDataLocked(lock, Item{std::move(frame), *charge, failure, true});
  return {};
}

// The message's charge is already counted in waiting_.
void HostRelay::Queue::PushDataLocked(std::unique_lock<std::mutex>& lock, Item item) {
  if (core_->stopping || sealed_) {
    waiting_.Release(item.charge);
    return;
  }
  if (data_open_) {
    PushLocked(lock, std::move(item), Order::kInOrder);
  } else {
    held_.push_back(std::move(item));
  }
}

HostRelay::Queue::Item HostRelay::Queue::TakeLocked() {
  std::deque<Item>& from = ahead_.empty() ? items_ : ahead_;
  Item item = std::move(from.front());
  from.pop_front();
  return item;
}

void HostRelay::Queue::PushFrame(FrameType type, std::span<const std::uint8_t> payload,
                                 std::string_view failure, Order order, bool vital) {
  auto frame = EncodeFrame(static_cast<std::uint8_t>(type), payload);
  if (!frame) {
    if (!failure.empty()) {
      log::Error(failure, {{"connectionId", connection_id_}, {"error", frame.error()}});
    }
    return;
  }
  std::unique_lock lock(core_->mu);
  if (core_->stopping || sealed_) return;
  PushLocked(lock, Item{std::move(*frame), 0, failure, vital}, order);
}

void HostRelay::Queue::Seal() {
  std::unique_lock lock(core_->mu);
  SealLocked(lock, std::nullopt);
}

void HostRelay::Queue::Seal(FrameType type, std::span<const std::uint8_t> payload,
                            std::string_view failure) {
  auto frame = EncodeFrame(static_cast<std::uint8_t>(type), payload);
  if (!frame && !failure.empty()) {
    log::Error(failure, {{"connectionId", connection_id_}, {"error", frame.error()}});
  }
  std::unique_lock lock(core_->mu);
  SealLocked(lock, frame ? std::optional<Item>(Item{std::move(*frame), 0, failure, false})
                         : std::nullopt);
}

void HostRelay::Queue::SealLocked(std::unique_lock<std::mutex>& lock, std::optional<Item> last) {
  if (sealed_) return;
  sealed_ = true;  // every later push is ignored from here
  // Received messages that nobody has started to write go; the rest of a
  // frame the writer holds (an empty frame) and control frames stay.
  auto unstarted = [this](const Item& item) {
    if (item.charge == 0 || item.frame.size == 0) return false;
    waiting_.Release(item.charge);
    return true;
  };
  std::erase_if(items_, unstarted);
  std::erase_if(held_, unstarted);
  // Until this queue is done, a queue made for the identifier waits.
  core_->sealed[connection_id_] = weak_from_this();
  if (last && !core_->stopping) {
    PushLocked(lock, std::move(*last), Order::kInOrder);  // may write it at once
  }
  WrittenLocked();
}

void HostRelay::Queue::WrittenLocked() {
  core_->written.notify_all();
  if (!sealed_ || !EmptyLocked() || relay_writing_ || direct_writing_) return;
  if (auto it = core_->sealed.find(connection_id_);
      it != core_->sealed.end() && it->second.lock().get() == this) {
    core_->sealed.erase(it);
  }
  for (auto& next : std::exchange(next_, {})) {
    next->blocked_ = false;
    next->ScheduleLocked();
  }
}

void HostRelay::Queue::OpenData() {
  std::lock_guard lock(core_->mu);
  if (data_open_) return;
  data_open_ = true;
  while (!held_.empty()) {
    AppendLocked(std::move(held_.front()));
    held_.pop_front();
  }
}

void HostRelay::Queue::AwaitWritten() {
  std::unique_lock lock(core_->mu);
  core_->written.wait(lock, [&] {
    return core_->stopped || (EmptyLocked() && !relay_writing_ && !direct_writing_);
  });
}

std::size_t HostRelay::Queue::PendingDataBytesForTest() {
  std::lock_guard lock(core_->mu);
  return waiting_.level();
}

}  // namespace lunvo::control

namespace lunvo::control {

bool HostRelay::Queue::WhenDrained(std::function<void()> fn) {
  std::lock_guard lock(core_->mu);
  if (!waiting_.paused()) return false;
  on_drained_ = std::move(fn);
  return true;
}

bool HostRelay::Queue::PastHighMark() {
  std::lock_guard lock(core_->mu);
  return waiting_.paused();
}

std::function<void()> HostRelay::Queue::TakeDrainedLocked() {
  if (!on_drained_ || waiting_.paused()) return {};
  return std::exchange(on_drained_, nullptr);
}

void HostRelay::Queue::WhenWriteFails(std::function<void()> fn) {
  std::lock_guard lock(core_->mu);
  on_write_failed_ = std::move(fn);
}

void HostRelay::Queue::WriteFailed() {
  std::function<void()> fn;
  {
    std::lock_guard lock(core_->mu);
    fn = std::exchange(on_write_failed_, nullptr);
  }
  if (fn) fn();
}

}  // namespace lunvo::control
