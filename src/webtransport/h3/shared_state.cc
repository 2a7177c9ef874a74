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

void StreamState::FailLocked(const Error& e) {
  if (!read_error) read_error = e;
  if (!write_error) write_error = e;
  cv.notify_all();
}
}  // namespace lunvo::webtransport::h3
