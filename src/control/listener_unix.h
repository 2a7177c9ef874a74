// The Unix-domain stream listener of the control socket.
#pragma once

#include <functional>
#include <string>

#include "error.h"
#include "unique_fd.h"

namespace lunvo {

class UnixListener {
 public:
  UnixListener(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // Waits for the next client. Fails once the listener has been closed.
  Result<UniqueFd> Accept();
  // Wakes a pending Accept (which then fails) and releases the socket.
  // Safe to call while another thread is in Accept.
  void Close();
  // Removes the socket file, ignoring any failure.
  void RemoveSocketFile() const;

 private:
  UniqueFd fd_;
  std::string path_;
};

// Replaces whatever is at `path` with a listening socket of mode 0600.
Result<UnixListener> createListener(const std::string& path);

}  // namespace lunvo
