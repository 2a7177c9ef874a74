// How the sidecar tells its host from anyone else who reaches the socket:
// the token it must present, and what happens to clients that fail.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "log_limit.h"

namespace lunvo::control {

// The shared token, kept only as its SHA-256 digest. A presented token is
// hashed and the two digests are compared in full, so neither the place of
// a difference nor the token's length shows in the time a check takes,
// and the token itself is not kept in memory.
class AuthToken {
 public:
  AuthToken() = default;  // authentication disabled
  // Takes the secret and overwrites its bytes once hashed. An empty
  // secret disables authentication.
  static AuthToken FromSecret(std::string& secret);

  bool enabled() const { return enabled_; }
  bool Matches(std::string_view presented) const;

 private:
  bool enabled_ = false;
  std::array<std::uint8_t, 32> digest_{};
};

// Overwrites a string's bytes in a way the compiler cannot leave out.
void WipeSecret(std::string& secret);

// How long a client has to authenticate: a connection that has not sent a
// whole AUTH frame by then is closed, so no one can hold the only session
// by connecting and saying nothing.
inline constexpr std::chrono::seconds kAuthDeadline{10};

// What stands between clients and the session: the time a client has to
// authenticate, and what follows one that did not. The next client is
// served only after a pause that doubles with each failure in a row (from
// kFirstPause up to kLongestPause, back to none after a success), so a
// guesser gets a handful of tries a second at most; and the failures'
// records are written once per kLogInterval, the rest counted. Used by the
// main thread only.
class AuthGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstPause{200};
  static constexpr std::chrono::seconds kLongestPause{5};
  static constexpr std::chrono::seconds kLogInterval{10};

  explicit AuthGate(Clock::duration deadline = kAuthDeadline) : deadline_(deadline) {}
  Clock::duration deadline() const { return deadline_; }

  void Failed(Clock::time_point now);
  void Succeeded();
  // The earliest time the next client may be served.
  Clock::time_point ServeNotBefore() const { return serve_not_before_; }
  // Whether a failure record may be written now; when it may, a WARN
  // "Repeated authentication failures" with the count of the records held
  // back since the last one goes out first.
  bool MayLog(Clock::time_point now);

 private:
  Clock::duration deadline_;
  Clock::duration pause_{};
  Clock::time_point serve_not_before_{};
  log::Limiter limiter_{kLogInterval};
};

}  // namespace lunvo::control
