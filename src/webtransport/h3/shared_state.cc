#include "shared_state.h"

namespace lunvo::webtransport::h3 {

std::function<void(const Error&)> SessionState::EndLocked(const Error& why, Credits* credits_owed) {
  if (ended) return {};
  ended = why;
  for (auto* queue : {&bidi, &uni}) {
    for (auto& st : *queue) {
      std::lock_guard lock(st->mu);
      st->FailLocked(why);
      if (st->ReaderDoneLocked() && credits_owed != nullptr) {
        ++(queue == &bidi ? credits_owed->bidi : credits_owed->uni);
      }
    }
    queue->clear();
  }
  cv.notify_all();
  if (!events) return {};
  return std::exchange(events->on_end, nullptr);
}

PeerSilence PeerClock::Read() const {
  const std::uint64_t now = MonotonicNanos();
  const std::uint64_t h = heard.load();
  const std::uint64_t u = unanswered_since.load();
  PeerSilence out;
  out.heard_ago = std::chrono::nanoseconds(now > h ? now - h : 0);
  out.unanswered_for = std::chrono::nanoseconds(u != 0 && now > u ? now - u : 0);
  return out;
}

void StreamState::FailLocked(const Error& e) {
  if (!read_error) read_error = e;
  if (!write_error) write_error = e;
  cv.notify_all();
}
}  // namespace lunvo::webtransport::h3
