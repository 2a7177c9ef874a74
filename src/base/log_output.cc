#include "log_output.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "log.h"

namespace lunvo::log {
namespace {

// Writes all of `bytes`, waiting as the descriptor makes it; false when the
// descriptor fails (nobody reads any more, or it was closed).
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// The thread is started with every signal blocked, so that it never takes a
// signal meant for the process (which may be made before the program sets
// up its own handling).
LogOutput::LogOutput(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  thread_ = std::thread([this] { Run(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

LogOutput::~LogOutput() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool LogOutput::Push(std::string_view line) {
  {
    std::lock_guard lock(mu_);
    if (pending_.size() + line.size() > capacity_) {
      ++dropped_;
      return false;
    }
    pending_.append(line);
  }
  wake_.notify_one();
  return true;
}

bool LogOutput::Flush(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return written_.wait_until(lock, deadline, [this] { return pending_.empty() && !writing_; });
}

std::uint64_t LogOutput::DroppedForTest() {
  std::lock_guard lock(mu_);
  return dropped_;
}

void LogOutput::Run() {
  std::string batch;
  bool failed = false;  // the descriptor is gone: lines are dropped unwritten
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (stopping_) break;
    batch.clear();
    batch.swap(pending_);  // the buffer keeps its capacity for the next batch
    writing_ = true;
    lock.unlock();
    failed = failed || !WriteAll(fd_, batch);
    lock.lock();
    writing_ = false;
    // The write went through, so the reader reads again: say what was lost
    // where it was lost, behind the lines kept meanwhile.
    if (dropped_ > 0 && !failed) {
      pending_ += FormatRecord(std::chrono::system_clock::now(), Level::kWarn,
                               "Log records dropped", {{"count", dropped_}});
      dropped_ = 0;
    }
    written_.notify_all();
  }
  writing_ = false;
  written_.notify_all();
}

}  // namespace lunvo::log
