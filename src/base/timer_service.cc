#include "timer_service.h"

#include <utility>

namespace lunvo {

TimerService::TimerService() : thread_([this] { Run(); }) {}

TimerService::~TimerService() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

TimerService& TimerService::Shared() {
  static TimerService* service = new TimerService();
  return *service;
}

std::size_t TimerService::PendingForTest() {
  std::lock_guard lock(mu_);
  return timers_.size();
}

TimerService::TimerId TimerService::Start(Clock::duration delay, std::function<void()> action) {
  const Clock::time_point when = Clock::now() + delay;
  TimerId id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
    due_.emplace(when, id);
    timers_.emplace(id, std::make_pair(when, std::move(action)));
  }
  cv_.notify_all();
  return id;
}

bool TimerService::Stop(TimerId id) {
  // The action is destroyed after the lock is released: what it holds may
  // own objects whose destruction stops other timers.
  std::function<void()> dropped;
  std::lock_guard lock(mu_);
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  auto [lo, hi] = due_.equal_range(it->second.first);
  for (auto d = lo; d != hi; ++d) {
    if (d->second == id) {
      due_.erase(d);
      break;
    }
  }
  dropped = std::move(it->second.second);
  timers_.erase(it);
  return true;
}

// The action runs under the lock: that is what makes Stop final. Actions
// are required to be short and non-blocking (they post their work).
void TimerService::Run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (due_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = due_.begin();
    // A copy: Stop may erase the entry while this thread waits.
    const Clock::time_point when = first->first;
    if (Clock::now() < when) {
      cv_.wait_until(lock, when);
      continue;
    }
    const TimerId id = first->second;
    due_.erase(first);
    auto it = timers_.find(id);
    std::function<void()> action = std::move(it->second.second);
    timers_.erase(it);
    action();
    lock.unlock();
    action = nullptr;
    lock.lock();
  }
}

}  // namespace lunvo
