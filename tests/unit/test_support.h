// Helpers shared by the unit tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "log.h"

namespace lunvo::testing_support {

using Bytes = std::vector<std::uint8_t>;

// Bytes from a list of small integers: B({0, 0, 0, 1, 8}).
inline Bytes B(std::initializer_list<int> v) {
  Bytes out;
  out.reserve(v.size());
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

// Captures the log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::SetSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::vector<nlohmann::json> Records() {
    std::vector<nlohmann::json> out;
    for (const std::string& l : Lines()) out.push_back(nlohmann::json::parse(l));
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace lunvo::testing_support
