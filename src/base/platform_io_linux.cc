// Linux: eventfd, ppoll, accept4, procfs, malloc_trim, SO_PEERCRED, prctl.
#include <malloc.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform_io.h"

namespace lunvo {

Result<WakeEvent> WakeEvent::Create() {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("eventfd", errno));
  WakeEvent w;
  w.read_.reset(fd);
  return w;
}

void WakeEvent::Signal() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(read_.get(), &one, sizeof one);
}

void WakeEvent::Clear() const {
  std::uint64_t v;
  [[maybe_unused]] ssize_t n = ::read(read_.get(), &v, sizeof v);
}

int PollPrecise(pollfd* fds, nfds_t count, const timespec* timeout) {
  return ::ppoll(fds, count, timeout, nullptr);
}

int AcceptCloseOnExec(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

// The kernel caps listen() at net.core.somaxconn, which may be set above
// the compile-time SOMAXCONN.
int MaxListenBacklog() {
  int value = SOMAXCONN;
  if (std::FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
    int v = 0;
    if (std::fscanf(f, "%d", &v) == 1 && v > value) value = v;
    std::fclose(f);
  }
  return value;
}

void TrimHeap() { ::malloc_trim(0); }

Result<uid_t> PeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail(Error::FromErrno("getsockopt SO_PEERCRED", errno));
  }
  return cred.uid;
}

void ProtectProcessMemory() {
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace lunvo
