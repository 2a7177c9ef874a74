// The WebTransport server of one client session: on the host's WT_START it
// serves HTTP/3 WebTransport on a UDP port with the rotating certificates of
// its key, tells the host the port and certificate hashes (WT_STATE), admits
// browser requests for "/lunvo?c=..." into sessions ("wt:" + c) and reports
// certificate rollovers. The admission tables are wt_admission.h's, the
// sessions themselves live in wt_session.h.
//
// Threads. Start, Close, SendData, Disconnect and Admit run on the client
// session's thread. Per running listener there is the QUIC loop (the serve
// thread, which also runs the request handler and relays every session's
// stream) and a rotation thread; the relay thread of the client session
// writes the sessions' frames for the host. The request
// handler only reserves and hands a session on; it never writes to the
// host. Session work runs on the loop, the shared task pool and the shared
// timer service; the pool and timer work is counted in `work_`, and the
// loop ends with its listener, so once Close returns nothing of this server
// runs.
//
// Locks, in order: lifecycle_ (Start, Close, the serve thread's end
// handling, each rotation check), a session's own lock, then either mu_
// (the running listener and its hashes) or the admission tables' lock,
// never both; the FrameWriter's lock innermost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cert_store.h"
#include "error.h"
#include "executor.h"
#include "h3.h"
#include "host_relay.h"
#include "protocol.h"
#include "unique_fd.h"
#include "wt_admission.h"

namespace lunvo::webtransport {

class wtSession;

// The fixed values of a server; tests shorten the durations and move the
// clock.
struct WTServerSettings {
  int max_pending = 32;  // sessions holding a pending slot at once
  // Of those, the most one client may hold (a client: an IPv4 address, or
  // an IPv6 /64), so that one client cannot fill every slot for others.
  int max_pending_per_client = 8;
  std::chrono::nanoseconds stream_deadline = std::chrono::seconds(10);
  std::chrono::nanoseconds admit_deadline = std::chrono::seconds(20);
  std::chrono::nanoseconds rotation_check = std::chrono::minutes(10);
  certSource::Clock now;  // empty: the system clock
  // How long a stopping listener waits for closes on their way to browsers.
  std::chrono::nanoseconds drain_timeout = std::chrono::seconds(2);
  // A request whose tag names a live session replaces it when that
  // session's browser has left this long unanswered what it was sent (see
  // WtAdmission::ReserveReplacingGone): a page that lost its connection
  // comes back at once instead of after the old session's idle timeout. A
  // few probe timeouts of any real path.
  std::chrono::nanoseconds replace_after = std::chrono::seconds(3);
};

// The running listener of a server.
struct wtListener {
  std::uint16_t port = 0;  // the port actually bound
  std::string host;        // as WT_START gave them, to recognise a repeat
  std::string key_path;
  std::shared_ptr<certSource> certs;
  UniqueFd udp;
  std::unique_ptr<h3::Server> server;
  std::vector<std::string> hashes;  // last reported; under WTServer's lock

  // The stop signal: fired once when the listener stops.
  void Stop();
  bool Stopped();
  // Waits until `until` or the stop signal; true when the time came first.
  bool WaitUntil(std::chrono::steady_clock::time_point until);

  std::thread serve_thread;
  std::thread rotation_thread;

 private:
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopped_ = false;
};

class WTServer : public std::enable_shared_from_this<WTServer> {
 public:
  // Queues for the host through `relay`, the client session's, which
  // outlives the server's work and is finished by its owner.
  static std::shared_ptr<WTServer> Create(control::FrameWriter& writer, control::HostRelay& relay,
                                          WTServerSettings settings = {});
  WTServer(const WTServer&) = delete;
  WTServer& operator=(const WTServer&) = delete;
  ~WTServer();

  // WT_START: starts, repeats or replaces the listener; the outcome reaches
  // the host as WT_STATE.
  void Start(std::int64_t port, const std::string& key_path, const std::string& host);
  // Ends the server for good: stops the listener, closes every session
  // without telling the host, releases the UDP port and waits until no
  // work of this server runs.
  void Close();
  Status SendData(std::string_view id, control::SharedBytes data);
  void Disconnect(std::string_view id);
  void Admit(std::string_view id);

  // Makes the session of an upgraded request that holds its claim and
  // pending slot (WtAdmission::reserve), and starts waiting for its stream.
  void OpenSession(const std::string& id, const std::weak_ptr<wtListener>& listener,
                   std::shared_ptr<h3::Session> sess, std::string origin);

  // For tests.
  std::shared_ptr<wtListener> ListenerForTest();
  WtAdmission& AdmissionForTest() { return *admission_; }

 private:
  WTServer(control::FrameWriter& writer, control::HostRelay& relay, WTServerSettings settings);

  void stopListener(bool notify);
  void sendState(bool listening, std::int64_t port, std::vector<std::string> hashes,
                 std::string error);
  // The serve thread's end: reports a server that ended on its own.
  void serveEnded(const std::shared_ptr<wtListener>& listener, const Status& served);
  // The rotation thread: a check every rotation period until the stop.
  static void watchRotation(const std::weak_ptr<WTServer>& weak,
                            const std::shared_ptr<wtListener>& listener);
  void checkRotation(const std::shared_ptr<wtListener>& listener);
  // Stops the listener for good and joins its threads.
  void shutdown();
  int handle(const std::weak_ptr<wtListener>& listener, h3::Request& request);
  Result<std::shared_ptr<wtListener>> makeListener(CertKey key, std::int64_t port,
                                                  const std::string& host,
                                                  const std::string& key_path);
  // Joins the threads of listeners that were stopped earlier.
  void joinRetired();

  control::FrameWriter& writer_;
  const WTServerSettings settings_;
  std::shared_ptr<WorkGroup> work_ = std::make_shared<WorkGroup>();
  // The relay the sessions queue on: the client session's.
  control::HostRelay& relay_;

  std::mutex lifecycle_;
  std::vector<std::thread> retired_;  // under lifecycle_

  // Shared with every session, which registers in it and gives its claim
  // and slot back to it.
  const std::shared_ptr<WtAdmission> admission_;

  std::mutex mu_;
  std::shared_ptr<wtListener> running_;
  bool closed_ = false;
};

}  // namespace lunvo::webtransport
