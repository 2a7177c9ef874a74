// Waiting for libwebrtc's asynchronous operations. The observer may finish
// after the waiter gave up, so both share the result slot.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "error.h"

namespace lunvo::webrtc::libwebrtc {

// Bounds every wait for the stack; its threads never wait for ours, so this
// only fires if the stack itself is wedged.
inline constexpr std::chrono::seconds kStackCallTimeout{30};

template <typename T>
class Completion {
 public:
  void Set(Result<T> value) {
    std::lock_guard lock(mu_);
    if (!value_) value_ = std::move(value);
    cv_.notify_all();
  }
  Result<T> Wait(const char* what) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kStackCallTimeout, [this] { return value_.has_value(); })) {
      return Fail(Error(std::string(what) + " timed out", ErrorCode::kTimeout));
    }
    return std::move(*value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<T>> value_;
};

}  // namespace lunvo::webrtc::libwebrtc
