// Plain POSIX: a non-blocking pipe, poll in milliseconds, accept and fcntl,
// SOMAXCONN, and no heap trimming (the allocator keeps its pages). A
// socket's peer has no POSIX call: getpeereid on the BSDs and macOS,
// SO_PEERCRED elsewhere. Core dumps are turned off; keeping same-user
// processes out of memory has no portable call.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "platform_io.h"

namespace lunvo {

namespace {

bool SetFlags(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 &&
         ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

Result<WakeEvent> WakeEvent::Create() {
  int fds[2];
  if (::pipe(fds) != 0) return Fail(Error::FromErrno("pipe", errno));
  WakeEvent w;
  w.read_.reset(fds[0]);
  w.write_.reset(fds[1]);
  if (!SetFlags(fds[0]) || !SetFlags(fds[1])) return Fail(Error::FromErrno("pipe", errno));
  return w;
}

void WakeEvent::Signal() const {
  // A full pipe is readable already: the byte that did not fit is not missed.
  const std::uint8_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(write_.get(), &one, sizeof one);
}

void WakeEvent::Clear() const {
  std::array<std::uint8_t, 256> buf;
  while (::read(read_.get(), buf.data(), buf.size()) == static_cast<ssize_t>(buf.size())) {
  }
}

int PollPrecise(pollfd* fds, nfds_t count, const timespec* timeout) {
  int ms = -1;
  if (timeout != nullptr) {
    // Rounded up: a deadline is never met early, at the cost of up to a
    // millisecond late.
    const long long whole = static_cast<long long>(timeout->tv_sec) * 1000 +
                            (timeout->tv_nsec + 999'999) / 1'000'000;
    ms = whole > INT_MAX || timeout->tv_sec > INT_MAX / 1000 ? INT_MAX : static_cast<int>(whole);
  }
  return ::poll(fds, count, ms);
}

int AcceptCloseOnExec(int listener) {
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) return fd;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

int MaxListenBacklog() { return SOMAXCONN; }

void TrimHeap() {}

Result<uid_t> PeerUid(int fd) {
#if defined(__APPLE__) || defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__NetBSD__)
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return Fail(Error::FromErrno("getpeereid", errno));
  return uid;
#elif defined(SO_PEERCRED)
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail(Error::FromErrno("getsockopt SO_PEERCRED", errno));
  }
  return cred.uid;
#else
  (void)fd;
  return Fail("the peer's user id cannot be read on this system");
#endif
}

void ProtectProcessMemory() {
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

}  // namespace lunvo
