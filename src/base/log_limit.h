// Keeps a failure that an outsider can repeat at will from flooding the
// log: the first record of an interval is written, later ones in the same
// interval are only counted, and the count goes out with the next record
// that is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace lunvo::log {

class Limiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Limiter(Clock::duration interval) : interval_(interval) {}

  // A record wants to be written at `now`. nullopt: hold it back (it is
  // counted). Otherwise write it; the value is how many were held back
  // since the last one written.
  std::optional<std::uint64_t> Admit(Clock::time_point now) {
    if (last_ && now - *last_ < interval_) {
      ++held_;
      return std::nullopt;
    }
    last_ = now;
    const std::uint64_t held = held_;
    held_ = 0;
    return held;
  }

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> last_;
  std::uint64_t held_ = 0;
};

}  // namespace lunvo::log
