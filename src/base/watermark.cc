#include "watermark.h"

#include <algorithm>
#include <utility>

namespace lunvo {

Watermark::Watermark(std::size_t high, std::size_t low, std::function<void()> on_paused,
                     std::function<void()> on_resumed)
    : high_(high),
      low_(std::min(low, high)),
      on_paused_(std::move(on_paused)),
      on_resumed_(std::move(on_resumed)) {}

std::size_t Watermark::Add(std::size_t bytes) {
  const std::size_t charge = MessageCharge(bytes);
  RiseTo(level_ + charge);
  return charge;
}

void Watermark::Release(std::size_t charge) { FallTo(level_ - std::min(charge, level_)); }

bool Watermark::WouldPass(std::size_t bytes, std::size_t cap) const {
  const std::size_t charge = MessageCharge(bytes);
  return charge > cap - std::min(level_, cap);
}

void Watermark::RiseTo(std::size_t level) {
  level_ = level;
  if (paused_ || level_ <= high_) return;
  paused_ = true;
  if (on_paused_) on_paused_();
}

void Watermark::FallTo(std::size_t level) {
  level_ = level;
  if (!paused_ || level_ > low_) return;
  paused_ = false;
  if (on_resumed_) on_resumed_();
}

void Watermark::Reset() {
  level_ = 0;
  paused_ = false;
}

}  // namespace lunvo
