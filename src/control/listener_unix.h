// The Unix-domain stream listener of the control socket.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "error.h"
#include "unique_fd.h"

namespace lunvo::control {

class UnixListener {
 public:
  UnixListener(UniqueFd fd, std::string path, dev_t dev, ino_t ino)
      : fd_(std::move(fd)), path_(std::move(path)), dev_(dev), ino_(ino) {}

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // Waits for the next client. Fails once the listener has been closed.
  Result<UniqueFd> Accept();
  // Wakes a pending Accept (which then fails) and releases the socket.
  // Safe to call while another thread is in Accept.
  void Close();
  // Removes the socket file if it is still the one this listener made,
  // ignoring any failure.
  void RemoveSocketFile() const;

 private:
  UniqueFd fd_;
  std::string path_;
  dev_t dev_;  // the socket file this listener made
  ino_t ino_;
};

// A listening socket of mode 0600 at `path`. A socket already there (left
// by an earlier run, or of a sidecar still running) is replaced; any other
// kind of file is left alone and the listener is not made.
Result<UnixListener> createListener(const std::string& path);

}  // namespace lunvo::control
