// Work that must not run on the thread that discovers it: a shared pool of
// worker threads, serial queues on top of it that run one object's tasks one
// at a time and in order, and work groups that let an owner wait until every
// task it caused has finished.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace lunvo {

using Task = std::function<void()>;

// A fixed set of threads taking tasks from one queue. Tasks may block (they
// call into libraries that wait for their own threads), so the pool is sized
// for that rather than for the number of cores.
class TaskPool {
 public:
  explicit TaskPool(std::size_t threads);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  // Runs every task already queued, then joins the threads.
  ~TaskPool();

  void Post(Task task);

  // The process-wide pool, made on first use and never destroyed, so tasks
  // that are still queued at exit find it alive.
  static TaskPool& Shared();

 private:
  void Work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// Counts the tasks an owner has handed out; Wait returns once none is queued
// or running.
class WorkGroup {
 public:
  void Enter();
  void Leave();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t pending_ = 0;
};

// Holds a serial queue in tests: until it is released (at the latest when
// it is destroyed), the task it occupies blocks every task posted after it.
class QueueGate {
 public:
  QueueGate();
  QueueGate(const QueueGate&) = delete;
  QueueGate& operator=(const QueueGate&) = delete;
  ~QueueGate() { Release(); }

  void Release();

 private:
  friend class SerialQueue;
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
    bool released = false;
  };
  std::shared_ptr<State> state_;
};

// Runs its tasks on the pool, one at a time, in the order they were posted.
class SerialQueue {
 public:
  SerialQueue(TaskPool& pool, std::shared_ptr<WorkGroup> group)
      : pool_(pool), group_(std::move(group)) {}
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Never blocks on a running task, so it is safe from library callbacks.
  void Post(Task task);

  // Tests only: posts a task that stalls the queue until the gate is
  // released, so that races between queued work and other threads can be
  // staged in a fixed order.
  std::unique_ptr<QueueGate> HoldForTest();
  // Tests only: tasks posted and not yet started.
  std::size_t QueuedForTest();

 private:
  // Shared with the pool job that drains the queue, so the queue object may
  // go away while a job is still scheduled.
  struct State {
    std::mutex mu;
    std::deque<Task> tasks;
    bool draining = false;
  };
  static void Drain(const std::shared_ptr<State>& state, const std::shared_ptr<WorkGroup>& group);

  TaskPool& pool_;
  std::shared_ptr<WorkGroup> group_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Posts a task to the pool counted in `group`.
void PostCounted(TaskPool& pool, const std::shared_ptr<WorkGroup>& group, Task task);

}  // namespace lunvo
