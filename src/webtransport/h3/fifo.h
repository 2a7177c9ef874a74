// A first-in first-out queue on one vector, for the queues every stream and
// connection has: it allocates nothing while empty (a std::deque takes a
// 512-byte block and its map as soon as it is made, which a flood of
// connections pays for each of their streams), is amortised O(1) at both
// ends and indexable from the front. Elements are moved when the vector
// grows or drops its consumed front; a std::vector element keeps its own
// heap buffer where it was, which is what users that hand out pointers
// into queued bytes rely on.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace lunvo::webtransport::h3 {

template <typename T>
class Fifo {
 public:
  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }
  T& front() { return items_[head_]; }
  const T& front() const { return items_[head_]; }
  T& operator[](std::size_t i) { return items_[head_ + i]; }
  const T& operator[](std::size_t i) const { return items_[head_ + i]; }
  auto begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  auto end() const { return items_.end(); }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    return items_.emplace_back(std::forward<Args>(args)...);
  }
  void push_back(T v) { items_.push_back(std::move(v)); }

  void pop_front() {
    items_[head_] = T();  // whatever the element holds goes now
    if (++head_ == items_.size()) {
      clear();
    } else if (head_ >= kCompactAt && head_ * 2 >= items_.size()) {
      // The consumed front is at least half the vector: drop it.
      items_.erase(items_.begin(), begin());
      head_ = 0;
    }
  }
  void clear() {
    items_.clear();
    head_ = 0;
    // A queue that was long once does not keep its room for good.
    if (items_.capacity() > kKeepCapacity) items_.shrink_to_fit();
  }
  // Removes every element equal to v.
  void remove(const T& v) { items_.erase(std::remove(begin(), end(), v), end()); }

 private:
  static constexpr std::size_t kCompactAt = 32;
  static constexpr std::size_t kKeepCapacity = 64;
  std::vector<T> items_;
  std::size_t head_ = 0;
};

}  // namespace lunvo::webtransport::h3
