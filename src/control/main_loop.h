// The main loop of the process: an accept task and a signal task feed two
// queues of capacity one; the loop serves each connection to its end on its
// own thread, so sessions never overlap, and leaves on the first signal.
// A third task watches the process that started this one: once it has
// ended, the loop leaves as on a signal, so a host that dies (even by
// SIGKILL) does not leave its sidecar running with its ports held.
#pragma once

#include <signal.h>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <variant>

#include "client_auth.h"
#include "listener_unix.h"
#include "unique_fd.h"

namespace lunvo::control {

// The two queues between the tasks and the main loop.
class MainQueues {
 public:
  struct ParentEnded {
    pid_t parent = 0;
  };
  // A connection, a signal number, or the end of the parent process.
  using Item = std::variant<UniqueFd, int, ParentEnded>;

  // Waits while a connection is queued; false once closed.
  bool PushConnection(UniqueFd conn);
  // A reason to stop (a signal, the parent's end) takes the one place for
  // it; dropped when one is already queued.
  void OfferSignal(int signo);
  void OfferParentEnded(pid_t parent);
  // Waits for an item; when both queues hold one, picks either with equal
  // chance. A connection is taken no earlier than `connections_from`; a
  // reason to stop is taken at once.
  Item Take(std::chrono::steady_clock::time_point connections_from = {});
  // Wakes and refuses every later PushConnection.
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<UniqueFd> conn_;
  std::optional<std::variant<int, ParentEnded>> stop_;
  bool closed_ = false;
  std::mt19937 rng_{std::random_device{}()};
};

class MainLoop {
 public:
  // `signals` must already be blocked in every thread.
  MainLoop(UnixListener& listener, const sigset_t& signals);
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;
  ~MainLoop();

  // Serves connections until a signal arrives or the parent process ends,
  // then removes the socket file and closes the listener. With a `gate`,
  // the next connection waits for the pause it asks for after a client
  // that failed to authenticate.
  void Run(const std::function<void(UniqueFd)>& serve, const AuthGate* gate = nullptr);

  // How often the parent is looked at.
  static constexpr std::chrono::seconds kParentCheck{1};

 private:
  void AcceptLoop();
  void Shutdown();

  // A connection from a process of another user is closed at once: the
  // socket's mode already means to keep them out, and this holds even when
  // the socket's directory or mode lets them in.
  bool MayServe(int fd);

  UnixListener& listener_;
  log::Limiter refusals_{std::chrono::seconds(10)};  // accept thread only
  std::shared_ptr<MainQueues> queues_ = std::make_shared<MainQueues>();
  std::thread accept_thread_;
};

}  // namespace lunvo::control
