#include "executor.h"

#include <utility>

namespace lunvo {

TaskPool::TaskPool(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

TaskPool& TaskPool::Shared() {
  static TaskPool* pool = new TaskPool(8);
  return *pool;
}

void TaskPool::Post(Task task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void TaskPool::Work() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

void WorkGroup::Enter() {
  std::lock_guard lock(mu_);
  ++pending_;
}

void WorkGroup::Leave() {
  std::lock_guard lock(mu_);
  if (--pending_ == 0) cv_.notify_all();
}

void WorkGroup::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return pending_ == 0; });
}

void PostCounted(TaskPool& pool, const std::shared_ptr<WorkGroup>& group, Task task) {
  group->Enter();
  pool.Post([group, task = std::move(task)] {
    task();
    group->Leave();
  });
}

QueueGate::QueueGate() : state_(std::make_shared<State>()) {}

void QueueGate::Release() {
  std::lock_guard lock(state_->mu);
  state_->released = true;
  state_->cv.notify_all();
}

// Returns once the queue has reached the gate, so the test knows that every
// task posted from now on waits behind it.
std::unique_ptr<QueueGate> SerialQueue::HoldForTest() {
  auto gate = std::make_unique<QueueGate>();
  Post([state = gate->state_] {
    std::unique_lock lock(state->mu);
    state->held = true;
    state->cv.notify_all();
    state->cv.wait(lock, [&] { return state->released; });
  });
  std::unique_lock lock(gate->state_->mu);
  gate->state_->cv.wait(lock, [&] { return gate->state_->held; });
  return gate;
}

std::size_t SerialQueue::QueuedForTest() {
  std::lock_guard lock(state_->mu);
  return state_->tasks.size();
}

void SerialQueue::Post(Task task) {
  group_->Enter();
  bool start;
  {
    std::lock_guard lock(state_->mu);
    state_->tasks.push_back(std::move(task));
    start = !state_->draining;
    state_->draining = true;
  }
  if (start) {
    pool_.Post([state = state_, group = group_] { Drain(state, group); });
  }
}

// Runs tasks until the queue is empty. Only one drain job exists per queue
// at a time, which is what keeps the tasks in order.
void SerialQueue::Drain(const std::shared_ptr<State>& state,
                        const std::shared_ptr<WorkGroup>& group) {
  for (;;) {
    Task task;
    {
      std::lock_guard lock(state->mu);
      if (state->tasks.empty()) {
        state->draining = false;
        return;
      }
      task = std::move(state->tasks.front());
      state->tasks.pop_front();
    }
    task();
    group->Leave();
  }
}

}  // namespace lunvo
