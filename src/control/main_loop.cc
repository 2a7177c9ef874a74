#include "main_loop.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "log.h"
#include "platform_io.h"

namespace lunvo::control {

namespace {

bool IsTransientAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

bool MainQueues::PushConnection(UniqueFd conn) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return closed_ || !conn_.has_value(); });
  if (closed_) return false;
  conn_.emplace(std::move(conn));
  cv_.notify_all();
  return true;
}

void MainQueues::OfferSignal(int signo) {
  std::lock_guard lock(mu_);
  if (stop_.has_value()) return;
  stop_ = signo;
  cv_.notify_all();
}

void MainQueues::OfferParentEnded(pid_t parent) {
  std::lock_guard lock(mu_);
  if (stop_.has_value()) return;
  stop_ = ParentEnded{parent};
  cv_.notify_all();
}

MainQueues::Item MainQueues::Take(std::chrono::steady_clock::time_point connections_from) {
  std::unique_lock lock(mu_);
  const auto conn_ready = [&] {
    return conn_.has_value() && std::chrono::steady_clock::now() >= connections_from;
  };
  while (!stop_.has_value() && !conn_ready()) {
    if (conn_.has_value()) {
      cv_.wait_until(lock, connections_from);
    } else {
      cv_.wait(lock);
    }
  }
  const bool take_stop =
      stop_.has_value() && (!conn_ready() || std::bernoulli_distribution(0.5)(rng_));
  if (take_stop) {
    Item item = std::visit([](auto stop) { return Item(stop); }, *stop_);
    stop_.reset();
    return item;
  }
  Item item(std::in_place_type<UniqueFd>, std::move(*conn_));
  conn_.reset();
  cv_.notify_all();  // room for the accept task again
  return item;
}

void MainQueues::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

MainLoop::MainLoop(UnixListener& listener, const sigset_t& signals) : listener_(listener) {
  // The signal task lives as long as the process; it holds its own reference
  // to the queues so a late signal never touches a destroyed loop.
  std::thread([queues = queues_, signals] {
    for (;;) {
      int signo = 0;
      if (sigwait(&signals, &signo) == 0) queues->OfferSignal(signo);
    }
  }).detach();
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  // The parent watch looks at the parent's identity, not at signals: a
  // parent-death signal follows the thread that started the process, not
  // the process, and is Linux's alone. A process whose parent has ended
  // is adopted by another (init, or a subreaper), so getppid changes. A
  // sidecar started by init itself has nothing to watch.
  const pid_t parent = ::getppid();
  if (parent > 1) {
    std::thread([queues = queues_, parent] {
      while (::getppid() == parent) std::this_thread::sleep_for(kParentCheck);
      queues->OfferParentEnded(parent);
    }).detach();
  }
}

MainLoop::~MainLoop() { Shutdown(); }

void MainLoop::AcceptLoop() {
  bool failing = false;  // logs once per run of failures, not every retry
  for (;;) {
    auto conn = listener_.Accept();
    if (!conn) {
      // Running out of descriptors or memory passes; giving up would leave
      // the host unable to reconnect until the process is restarted.
      if (IsTransientAcceptError(conn.error().sys_errno())) {
        if (!std::exchange(failing, true)) {
          log::Warn("Accepting a client failed, retrying", {{"error", conn.error()}});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      return;  // the listener was closed
    }
    failing = false;
    if (!MayServe(conn->get())) continue;  // closed here
    if (!queues_->PushConnection(std::move(*conn))) return;
  }
}

bool MainLoop::MayServe(int fd) {
  auto uid = PeerUid(fd);
  const uid_t own = ::geteuid();
  if (uid && (*uid == own || *uid == 0)) return true;
  if (auto held = refusals_.Admit(std::chrono::steady_clock::now())) {
    if (uid) {
      log::Warn("Client of another user refused",
                {{"uid", static_cast<std::int64_t>(*uid)}, {"heldBack", *held}});
    } else {
      log::Warn("Client refused: its user cannot be told",
                {{"error", uid.error()}, {"heldBack", *held}});
    }
  }
  return false;
}

void MainLoop::Shutdown() {
  listener_.Close();
  queues_->Close();
  if (accept_thread_.joinable()) accept_thread_.join();
}

void MainLoop::Run(const std::function<void(UniqueFd)>& serve, const AuthGate* gate) {
  for (;;) {
    MainQueues::Item item =
        queues_->Take(gate ? gate->ServeNotBefore() : std::chrono::steady_clock::time_point{});
    if (auto* signo = std::get_if<int>(&item)) {
      log::Info("Received signal, shutting down", {{"signal", *signo}});
      break;
    }
    if (auto* ended = std::get_if<MainQueues::ParentEnded>(&item)) {
      log::Info("Parent process ended, shutting down",
                {{"ppid", static_cast<std::int64_t>(ended->parent)}});
      break;
    }
    log::Info("Client connected");
    serve(std::move(std::get<UniqueFd>(item)));
    log::Info("Client disconnected");
  }
  listener_.RemoveSocketFile();
  Shutdown();
}

}  // namespace lunvo::control
