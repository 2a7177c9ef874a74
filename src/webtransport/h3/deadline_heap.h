// A min-heap of items by deadline in which every item knows its own place,
// so that an item's deadline moves or goes in O(log n) and the loop finds
// the earliest one in O(1) instead of asking every item on every wake-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace lunvo::webtransport::h3 {

// IndexOf(item) gives a reference to the std::size_t in which the heap keeps
// the item's place; it must hold DeadlineHeap::kNone while the item is not
// in the heap.
template <typename T, typename IndexOf>
class DeadlineHeap {
 public:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  static constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

  // Puts item in the heap at `at`, or moves it there; kNever takes it out.
  void Set(T& item, std::uint64_t at) {
    if (at == kNever) {
      Remove(item);
      return;
    }
    std::size_t& i = IndexOf{}(item);
    if (i == kNone) {
      heap_.push_back({at, &item});
      i = heap_.size() - 1;
      Up(i);
      return;
    }
    const std::uint64_t was = heap_[i].at;
    heap_[i].at = at;
    if (at < was) {
      Up(i);
    } else if (at > was) {
      Down(i);
    }
  }

  void Remove(T& item) {
    std::size_t& i = IndexOf{}(item);
    if (i == kNone) return;
    const std::size_t at = i;
    i = kNone;
    const Entry last = heap_.back();
    heap_.pop_back();
    if (at == heap_.size()) return;  // it was the last one
    Place(at, last);
    // The moved entry may belong above or below its new place.
    Up(at);
    Down(IndexOf{}(*last.item));
  }

  bool empty() const { return heap_.empty(); }
  std::size_t size() const { return heap_.size(); }
  // The earliest item and its deadline; kNever when empty.
  T* Top() const { return heap_.empty() ? nullptr : heap_.front().item; }
  std::uint64_t Earliest() const { return heap_.empty() ? kNever : heap_.front().at; }

 private:
  struct Entry {
    std::uint64_t at;
    T* item;
  };

  void Place(std::size_t i, const Entry& e) {
    heap_[i] = e;
    IndexOf{}(*e.item) = i;
  }
  void Up(std::size_t i) {
    const Entry e = heap_[i];
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (heap_[parent].at <= e.at) break;
      Place(i, heap_[parent]);
      i = parent;
    }
    Place(i, e);
  }
  void Down(std::size_t i) {
    const Entry e = heap_[i];
    const std::size_t n = heap_.size();
    for (;;) {
      std::size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && heap_[child + 1].at < heap_[child].at) ++child;
      if (e.at <= heap_[child].at) break;
      Place(i, heap_[child]);
      i = child;
    }
    Place(i, e);
  }

  std::vector<Entry> heap_;
};

}  // namespace lunvo::webtransport::h3
