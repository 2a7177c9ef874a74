#include "host_relay.h"

#include <algorithm>
#include <utility>

#include "log.h"

namespace lunvo {

// Shared by the relay, its thread and every queue, so a queue that outlives
// the relay (held by a late callback) finds it stopped instead of gone.
struct HostRelay::Core {
  std::mutex mu;
  std::condition_variable cv;
  // Queues with frames to write, in turn.
  std::deque<std::shared_ptr<Queue>> ready;
  bool stopping = false;
  bool stopped = false;
};

HostRelay::HostRelay(FrameWriter& writer)
    : writer_(writer), core_(std::make_shared<Core>()), thread_([this] { Run(); }) {}

HostRelay::~HostRelay() { Finish(); }

std::shared_ptr<HostRelay::Queue> HostRelay::MakeQueue(std::string connection_id,
                                                       std::size_t data_limit) {
  return std::make_shared<Queue>(core_, std::move(connection_id), data_limit);
}

void HostRelay::Finish() {
  {
    std::lock_guard lock(core_->mu);
    core_->stopping = true;
  }
  core_->cv.notify_all();
  if (thread_.joinable()) thread_.join();
}

// Takes one frame from the queue whose turn it is and writes it without the
// lock; a queue with more frames goes to the back of the line.
void HostRelay::Run() {
  Core& core = *core_;
  std::unique_lock lock(core.mu);
  for (;;) {
    core.cv.wait(lock, [&] { return !core.ready.empty() || core.stopping; });
    if (core.ready.empty()) break;
    std::shared_ptr<Queue> queue = std::move(core.ready.front());
    core.ready.pop_front();
    Queue::Item item = queue->TakeLocked();
    if (queue->EmptyLocked()) {
      queue->scheduled_ = false;
    } else {
      core.ready.push_back(queue);
    }
    lock.unlock();
    if (auto st = writer_.WriteEncoded(item.frame.span()); !st) {
      log::Error(item.failure, {{"connectionId", queue->connection_id_}, {"error", st.error()}});
    }
    const std::size_t written = item.data_bytes;
    item = {};  // the frame's memory goes before the lock is taken again
    lock.lock();
    queue->data_bytes_ -= written;
  }
  core.stopped = true;
}

HostRelay::Queue::Queue(std::shared_ptr<Core> core, std::string connection_id,
                        std::size_t data_limit)
    : core_(std::move(core)), connection_id_(std::move(connection_id)), data_limit_(data_limit) {}

void HostRelay::Queue::AppendLocked(Item item, Order order) {
  // Once the relay has stopped nothing writes frames any more, and a queue
  // in the line would keep itself and the relay's core alive for good.
  if (core_->stopped) return;
  (order == Order::kAheadOfMessages ? ahead_ : items_).push_back(std::move(item));
  if (!scheduled_) {
    scheduled_ = true;
    core_->ready.push_back(shared_from_this());  // kept alive until written
    core_->cv.notify_one();
  }
}

Status HostRelay::Queue::PushData(std::span<const std::uint8_t> data) {
  {
    std::lock_guard lock(core_->mu);
    if (core_->stopped) return {};  // the session is over: nobody to tell
    if (data.size() > data_limit_ - std::min(data_bytes_, data_limit_)) {
      return Fail("the host is not reading: " + std::to_string(data_bytes_ + data.size()) +
                  " bytes received and not yet written (limit " + std::to_string(data_limit_) +
                  ")");
    }
    data_bytes_ += data.size();  // reserved while the frame is built
  }
  auto frame = EncodeDataFrame(connection_id_, data);
  std::lock_guard lock(core_->mu);
  if (!frame || core_->stopped) {
    data_bytes_ -= data.size();
    if (!frame) return Fail(frame.error());
    return {};  // the relay stopped while the frame was built
  }
  Item item{std::move(*frame), data.size(), "Error forwarding data"};
  if (data_open_) {
    AppendLocked(std::move(item));
  } else {
    held_.push_back(std::move(item));
  }
  return {};
}

HostRelay::Queue::Item HostRelay::Queue::TakeLocked() {
  std::deque<Item>& from = ahead_.empty() ? items_ : ahead_;
  Item item = std::move(from.front());
  from.pop_front();
  return item;
}

void HostRelay::Queue::PushFrame(FrameType type, std::span<const std::uint8_t> payload,
                                 std::string_view failure, Order order) {
  auto frame = EncodeFrame(static_cast<std::uint8_t>(type), payload);
  if (!frame) {
    log::Error(failure, {{"connectionId", connection_id_}, {"error", frame.error()}});
    return;
  }
  std::lock_guard lock(core_->mu);
  if (core_->stopped) return;
  AppendLocked(Item{std::move(*frame), 0, failure}, order);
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

std::size_t HostRelay::Queue::pendingDataBytes() {
  std::lock_guard lock(core_->mu);
  return data_bytes_;
}

}  // namespace lunvo
