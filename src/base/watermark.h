// Flow control by watermarks: a level with a high and a low mark, counted
// message by message at each message's charge or measured elsewhere.
#pragma once

#include <cstddef>
#include <functional>

namespace lunvo {

// What a queued message counts against a queue's bound: its bytes, and at
// least kMinMessageCharge. Beyond its bytes a queued message holds its
// frame's header and identifier, its buffer's allocation and a queue entry,
// 100 to 200 bytes in all: counting every message as 1 KiB at least bounds
// a queue of tiny messages by memory as surely as one of large messages,
// and leaves every threshold where it was for messages of 1 KiB or more.
inline constexpr std::size_t kMinMessageCharge = 1024;
constexpr std::size_t MessageCharge(std::size_t bytes) {
  return bytes < kMinMessageCharge ? kMinMessageCharge : bytes;
}

// A level with hysteresis between two marks: it turns paused when it rises
// above the high mark and turns back only once it has fallen to the low
// mark or below, so a level that hovers around one mark does not toggle on
// every message. Each turn runs its callback once (on_paused, on_resumed;
// either may be empty), on the thread that caused it and inside whatever
// lock guards the watermark: a callback only hands work on (queues a FLOW
// frame, notes that a waiter is due) and never calls back into it.
//
// The level is either counted here, each message at its charge (Add,
// Release), or measured elsewhere and reported as it moves (RiseTo,
// FallTo: a data channel's buffered amount). A watermark has no lock of its
// own: its owner's lock guards it.
class Watermark {
 public:
  Watermark(std::size_t high, std::size_t low, std::function<void()> on_paused = {},
            std::function<void()> on_resumed = {});

  // A message of `bytes` joins the level at its charge, which is returned:
  // what Release takes back when the message leaves.
  std::size_t Add(std::size_t bytes);
  void Release(std::size_t charge);
  // True when one more message of `bytes` would take the level past `cap`.
  bool WouldPass(std::size_t bytes, std::size_t cap) const;

  // A level measured elsewhere rose, or fell, to `level`. A rise can only
  // pause and a fall can only resume.
  void RiseTo(std::size_t level);
  void FallTo(std::size_t level);

  // Back to an empty level, not paused, without a callback.
  void Reset();

  std::size_t level() const { return level_; }
  bool paused() const { return paused_; }

  // The low mark's rule alone, for a level that moves on several threads at
  // once and so has no one place to keep the paused state in: a change
  // from `before` to `now` took it from above `low` to `low` or below (the
  // W3C bufferedamountlow event). Each change is judged on its own.
  static constexpr bool FellToLow(std::size_t before, std::size_t now, std::size_t low) {
    return before > low && now <= low;
  }

 private:
  const std::size_t high_;
  const std::size_t low_;
  const std::function<void()> on_paused_;
  const std::function<void()> on_resumed_;
  std::size_t level_ = 0;
  bool paused_ = false;
};

}  // namespace lunvo
