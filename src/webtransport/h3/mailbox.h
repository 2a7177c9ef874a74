// The mailbox through which callers on other threads hand work to the
// event loop, and the name of one connection of a loop that they post to.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "error.h"
#include "platform_io.h"

namespace lunvo::webtransport::h3 {

class Connection;
class Endpoint;

// Work handed to the loop. Post fails once the loop has ended; the loop then
// fails every waiter itself, so nobody waits on a task that never runs.
class Mailbox {
 public:
  using Task = std::function<void(Endpoint&)>;
  static Result<std::shared_ptr<Mailbox>> Create();
  bool Post(Task task);
  std::vector<Task> Take();
  void Close();
  int fd() const { return event_fd_.fd(); }
  // Clears the wake-up counter; called by the loop before Take.
  void Drain();

 private:
  std::mutex mu_;
  std::vector<Task> tasks_;
  bool closed_ = false;
  WakeEvent event_fd_;
};

// Names one connection of one loop from any thread.
struct LoopRef {
  std::shared_ptr<Mailbox> mailbox;
  std::uint64_t conn_key = 0;
  // Runs fn on the loop with the connection, if it still exists then.
  bool Run(std::function<void(Connection&)> fn) const;
};

}  // namespace lunvo::webtransport::h3
