// One-shot timers on one shared thread. Cancelling a timer guarantees that
// its action will not start afterwards; an action runs on the timer thread
// and should only hand work on (post it), never block.
#pragma once

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace lunvo {

class TimerService {
 public:
  using Clock = std::chrono::steady_clock;
  using TimerId = std::uint64_t;

  TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;
  // Drops every pending timer without running it.
  ~TimerService();

  TimerId Start(Clock::duration delay, std::function<void()> action);
  // True when the timer was still pending. Once this returns, the action
  // will not start; it may be running already only if it had started before.
  bool Stop(TimerId id);

  static TimerService& Shared();

  // Tests only: timers started and neither fired nor stopped.
  std::size_t PendingForTest();

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, TimerId> due_;
  std::map<TimerId, std::pair<Clock::time_point, std::function<void()>>> timers_;
  TimerId next_id_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace lunvo
