#include "executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "timer_service.h"

namespace lunvo {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueueTest, RunsTasksOneAtATimeInOrder) {
  TaskPool pool(4);
  auto group = std::make_shared<WorkGroup>();
  SerialQueue queue(pool, group);
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> order;  // only touched by the queue's tasks
  for (int i = 0; i < 200; ++i) {
    queue.Post([&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      running.fetch_sub(1);
    });
  }
  group->Wait();
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

TEST(SerialQueueTest, QueueMayGoAwayWithTasksPending) {
  TaskPool pool(1);
  auto group = std::make_shared<WorkGroup>();
  std::atomic<int> ran{0};
  {
    SerialQueue queue(pool, group);
    queue.Post([&] {
      std::this_thread::sleep_for(10ms);
      ++ran;
    });
    queue.Post([&] { ++ran; });
  }
  group->Wait();
  EXPECT_EQ(ran, 2);
}

TEST(TimerServiceTest, StoppedTimersNeverRunAndOthersRunInDeadlineOrder) {
  TimerService timers;
  std::mutex mu;
  std::vector<int> fired;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mu);
      fired.push_back(n);
    };
  };
  timers.Start(60ms, record(3));
  auto stopped = timers.Start(20ms, record(99));
  timers.Start(40ms, record(2));
  timers.Start(10ms, record(1));
  EXPECT_TRUE(timers.Stop(stopped));
  EXPECT_FALSE(timers.Stop(stopped));
  auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (fired.size() == 3 || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
}

TEST(TimerServiceTest, StopAfterFiringReportsFalse) {
  TimerService timers;
  std::atomic<bool> done{false};
  auto id = timers.Start(1ms, [&] { done = true; });
  while (!done) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(timers.Stop(id));
}

}  // namespace
}  // namespace lunvo
