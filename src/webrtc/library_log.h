// Lines that libraries write about the network name addresses; diagnostics
// never print a candidate's address, only its class.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace lunvo::webrtc {

// Replaces every IPv4 address (also with its last part hidden as "x", as
// libwebrtc writes them) and every IPv6 address in `line` by its class in
// angle brackets, e.g. "<lan-v4>", and every multicast DNS name (a name
// ending in ".local", as browsers give their host candidates) by "<mdns>".
std::string ScrubAddresses(std::string_view line);

// Holds back the lines of a library location that repeats itself: the
// stack logs some warnings once per packet under load ("Assuming benign
// blocking error"), on its network thread. A location is the line's
// "(file.cc:123)" prefix; each may pass kPerSecond lines a second, the
// rest are counted and reported with the next line of that location that
// passes. Locations share kSlots budgets by hash, so the table is bounded.
class LibraryLineLimiter {
 public:
  static constexpr int kPerSecond = 10;
  static constexpr std::size_t kSlots = 64;
  using Clock = std::chrono::steady_clock;

  struct Verdict {
    bool pass = true;
    std::uint64_t held_back = 0;  // lines of this location dropped before this one
  };
  Verdict Admit(std::string_view line, Clock::time_point now);

  // "(file.cc:123)" of a library line, or empty.
  static std::string_view Location(std::string_view line);

 private:
  struct Slot {
    Clock::time_point window{};
    int passed = 0;
    std::uint64_t held_back = 0;
  };
  std::mutex mu_;
  std::array<Slot, kSlots> slots_{};
};

}  // namespace lunvo::webrtc
