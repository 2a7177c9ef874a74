#include "wt_admission.h"

#include <utility>

#include "protocol_records.h"
#include "wt_session.h"

namespace lunvo::webtransport {

WtAdmission::WtAdmission(int max_pending, int max_pending_per_client)
    : max_pending_(max_pending), max_pending_per_client_(max_pending_per_client) {}

void WtAdmission::Open(const wtListener* listener) {
  std::lock_guard lock(mu_);
  admitting_ = listener;
}

std::vector<std::shared_ptr<wtSession>> WtAdmission::Stop() {
  std::vector<std::shared_ptr<wtSession>> live;
  std::lock_guard lock(mu_);
  admitting_ = nullptr;
  for (auto& [id, s] : claimed_) {
    if (s) live.push_back(s);
  }
  return live;
}

int WtAdmission::reserve(const std::string& id, const wtListener* listener,
                         const std::string& client) {
  std::lock_guard lock(mu_);
  if (!AdmitsLocked(listener)) return 503;
  if (claimed_.contains(id)) return 409;
  if (pending_ >= max_pending_) return 503;
  // The client's share: the slots protect the host from more sessions
  // than it can admit at once, and one client must not spend them all.
  auto held = pending_by_client_.find(client);
  if (held != pending_by_client_.end() && held->second >= max_pending_per_client_) return 503;
  claimed_.emplace(id, nullptr);
  ++pending_;
  ++pending_by_client_[client];
  slot_client_.emplace(id, client);
  return 0;
}

int WtAdmission::ReserveReplacingGone(const std::string& id, const wtListener* listener,
                                      const std::string& client, std::chrono::nanoseconds after) {
  const int status = reserve(id, listener, client);
  if (status != 409) return status;
  std::shared_ptr<wtSession> old = Claimant(id);
  if (!old || !old->BrowserGone(after)) return status;
  // Its STATUS reaches the host before the new session's WT_SESSION: the
  // relay keeps a new queue for the identifier behind the sealed one. Its
  // close ends the claim.
  old->close(std::string(kReplacedReason), true, control::kStatusClosed);
  return reserve(id, listener, client);
}

void WtAdmission::release(const std::string& id) {
  std::lock_guard lock(mu_);
  --pending_;
  auto slot = slot_client_.find(id);
  if (slot == slot_client_.end()) return;
  auto held = pending_by_client_.find(slot->second);
  if (held != pending_by_client_.end() && --held->second <= 0) pending_by_client_.erase(held);
  slot_client_.erase(slot);
}

void WtAdmission::Unclaim(const std::string& id) {
  std::shared_ptr<wtSession> gone;  // released after the lock
  std::lock_guard lock(mu_);
  if (auto it = claimed_.find(id); it != claimed_.end()) {
    gone = std::move(it->second);
    claimed_.erase(it);
  }
}

bool WtAdmission::Attach(const std::string& id, std::shared_ptr<wtSession> session,
                         const wtListener* listener) {
  std::lock_guard lock(mu_);
  claimed_[id] = std::move(session);
  return AdmitsLocked(listener);
}

std::shared_ptr<wtSession> WtAdmission::Claimant(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = claimed_.find(id);
  return it == claimed_.end() ? nullptr : it->second;
}

bool WtAdmission::Register(const std::string& id, std::shared_ptr<wtSession> session,
                           const wtListener* listener) {
  std::lock_guard lock(mu_);
  if (!AdmitsLocked(listener)) return false;
  sessions_[id] = std::move(session);
  return true;
}

bool WtAdmission::Unregister(const std::string& id, const wtSession* session) {
  std::shared_ptr<wtSession> gone;  // released after the lock
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.get() != session) return false;
  gone = std::move(it->second);
  sessions_.erase(it);
  return true;
}

std::shared_ptr<wtSession> WtAdmission::session(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

int WtAdmission::PendingForTest() {
  std::lock_guard lock(mu_);
  return pending_;
}

int WtAdmission::PendingForTest(const std::string& client) {
  std::lock_guard lock(mu_);
  auto it = pending_by_client_.find(client);
  return it == pending_by_client_.end() ? 0 : it->second;
}

}  // namespace lunvo::webtransport
