// The admission tables of one WebTransport server: which listener's
// requests are admitted, the identifiers claimed by accepted requests with
// the session each became, the pending slots with each client's share, and
// the sessions registered with the host (announced by WT_SESSION).
//
// A claim lasts from the accepted request until the session's close, also
// after admission, so one identifier serves one live session at a time; a
// pending slot lasts from the accepted request until the session is
// admitted by the host or closed. At most `max_pending` slots are taken at
// once, and at most `max_pending_per_client` by one client (an IPv4
// address, or an IPv6 /64), so that one client cannot fill every slot for
// others.
//
// Lock rules. Every method takes the object's own lock for table work only
// and has released it when it returns. None closes a session, writes a
// frame or runs a callback while holding it, and entries that leave a
// table are released after the lock, so no session is destroyed under it.
// The lock is a leaf: any thread may call any method while holding a
// session's own lock or the server's lifecycle lock. The one method that
// acts on sessions, ReserveReplacingGone, does so between its table work,
// without the lock, and must not be called with a session's lock held.
//
// Listeners are known by address only and never dereferenced here: the
// server opens admission for the listener it keeps running and stops it
// before letting that listener go.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace lunvo::webtransport {

class wtSession;
struct wtListener;

// The close reason of a session replaced by a new one with its tag.
inline constexpr std::string_view kReplacedReason = "replaced by a new session";

class WtAdmission {
 public:
  WtAdmission(int max_pending, int max_pending_per_client);
  WtAdmission(const WtAdmission&) = delete;
  WtAdmission& operator=(const WtAdmission&) = delete;

  // From now on the requests of `listener` are admitted, and no other's.
  void Open(const wtListener* listener);
  // No request is admitted any more, nor is a session attached or
  // registered. Returns the sessions that hold claims; the caller closes
  // them (they could not register any more anyway).
  std::vector<std::shared_ptr<wtSession>> Stop();

  // 0 when a request for `id` from `client` (see h3::Request::remote_client)
  // to `listener` may proceed: the identifier is claimed and one pending
  // slot taken, counted against the client's share. Else the HTTP status to
  // answer: 503 when the listener is not the admitting one or no slot is
  // free (in all, or in the client's share), 409 when `id` is claimed.
  int reserve(const std::string& id, const wtListener* listener, const std::string& client = {});
  // reserve; and when `id` is claimed by a session whose browser has left
  // `after` unanswered (wtSession::BrowserGone), closes that session with
  // kReplacedReason, telling the host, and reserves once more. A page that
  // lost its connection comes back with its tag at once instead of after
  // the old session's idle timeout; a live session keeps its tag (409).
  int ReserveReplacingGone(const std::string& id, const wtListener* listener,
                           const std::string& client, std::chrono::nanoseconds after);
  // Gives back the pending slot that `id` holds.
  void release(const std::string& id);
  // Ends the claim on `id` (a failed upgrade, the session's close), so that
  // a new request may take the identifier.
  void Unclaim(const std::string& id);

  // Keeps `session` with the claim on `id` until the session's close.
  // False when `listener` no longer admits (it was stopped or replaced
  // meanwhile): the caller closes the session.
  bool Attach(const std::string& id, std::shared_ptr<wtSession> session,
              const wtListener* listener);
  // The session that holds the claim on `id`, once made.
  std::shared_ptr<wtSession> Claimant(const std::string& id);

  // Registers `session` under `id` while `listener` still admits; false
  // when it does not.
  bool Register(const std::string& id, std::shared_ptr<wtSession> session,
                const wtListener* listener);
  // Removes the registration of `id` while it is `session`; true when it
  // was (a late close of a replaced session never removes its successor).
  bool Unregister(const std::string& id, const wtSession* session);
  // The registered session of `id`, or none.
  std::shared_ptr<wtSession> session(std::string_view id);

  int PendingForTest();
  int PendingForTest(const std::string& client);

 private:
  bool AdmitsLocked(const wtListener* listener) const {
    return listener != nullptr && listener == admitting_;
  }

  const int max_pending_;
  const int max_pending_per_client_;

  std::mutex mu_;
  const wtListener* admitting_ = nullptr;
  std::map<std::string, std::shared_ptr<wtSession>, std::less<>> sessions_;
  // Claimed identifiers and, once made, their session, which this entry
  // keeps alive until its close: the registered ones and those still
  // waiting for their stream.
  std::map<std::string, std::shared_ptr<wtSession>, std::less<>> claimed_;
  int pending_ = 0;
  // The client each pending slot was taken for, by identifier, and how many
  // each client holds.
  std::map<std::string, std::string, std::less<>> slot_client_;
  std::map<std::string, int, std::less<>> pending_by_client_;
};

}  // namespace lunvo::webtransport
