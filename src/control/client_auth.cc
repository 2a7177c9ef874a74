#include "client_auth.h"

#include <gnutls/crypto.h>

#include <algorithm>

#include "log.h"

namespace lunvo::control {

void WipeSecret(std::string& secret) {
  volatile char* p = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

AuthToken AuthToken::FromSecret(std::string& secret) {
  AuthToken t;
  if (!secret.empty()) {
    t.enabled_ = true;
    gnutls_hash_fast(GNUTLS_DIG_SHA256, secret.data(), secret.size(), t.digest_.data());
  }
  WipeSecret(secret);
  return t;
}

bool AuthToken::Matches(std::string_view presented) const {
  if (!enabled_) return false;
  std::array<std::uint8_t, 32> digest{};
  gnutls_hash_fast(GNUTLS_DIG_SHA256, presented.data(), presented.size(), digest.data());
  // volatile keeps the compiler from turning the loop into an early exit.
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < digest.size(); ++i) diff = diff | (digest[i] ^ digest_[i]);
  return diff == 0;
}

void AuthGate::Failed(Clock::time_point now) {
  pause_ = pause_ == Clock::duration::zero() ? Clock::duration(kFirstPause)
                                             : std::min<Clock::duration>(pause_ * 2, kLongestPause);
  serve_not_before_ = now + pause_;
}

void AuthGate::Succeeded() {
  pause_ = Clock::duration::zero();
  serve_not_before_ = Clock::time_point{};
}

bool AuthGate::MayLog(Clock::time_point now) {
  const auto held = limiter_.Admit(now);
  if (!held) return false;
  if (*held > 0) log::Warn("Repeated authentication failures", {{"count", *held}});
  return true;
}

}  // namespace lunvo::control
