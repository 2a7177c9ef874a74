#include "listener_unix.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "platform_io.h"

namespace lunvo::control {

Result<UniqueFd> UnixListener::Accept() {
  for (;;) {
    int c = AcceptCloseOnExec(fd_.get());
    if (c >= 0) return UniqueFd(c);
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return Fail(Error::FromErrno("accept", errno));
  }
}

void UnixListener::Close() {
  // shutdown wakes a thread blocked in accept; close alone does not.
  ::shutdown(fd_.get(), SHUT_RDWR);
}

// Only the socket this listener made: a sidecar started meanwhile on the
// same path (a host replacing one that hung) keeps its own.
void UnixListener::RemoveSocketFile() const {
  struct stat st{};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
}

namespace {

std::string_view KindOfFile(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "a file that is not a socket";
}

// Clears the path for the new socket: a socket there (stale, or still in
// use by a sidecar this one replaces) goes; anything else is the user's
// and stays, and the listener is not made.
Status ClearSocketPath(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {};  // nothing there, or bind will say why
  if (!S_ISSOCK(st.st_mode)) {
    return Fail("listen unix " + path + ": " + std::string(KindOfFile(st.st_mode)) +
                " is in the way; only a socket there is replaced");
  }
  ::unlink(path.c_str());
  return {};
}

}  // namespace

Result<UnixListener> createListener(const std::string& path) {
  if (auto st = ClearSocketPath(path); !st) return Fail(st.error());

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return Fail(Error::FromErrno("listen unix " + path, ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(Error::FromErrno("listen unix " + path + ": socket", errno));
  // The file is created owner-only so that no other user can connect in the
  // moment between bind and chmod.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (bound != 0) return Fail(Error::FromErrno("listen unix " + path + ": bind", bind_errno));
  if (::listen(fd.get(), MaxListenBacklog()) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return Fail(Error::FromErrno("listen unix " + path + ": listen", err));
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    const int err = errno;
    fd.reset();
    ::unlink(path.c_str());
    return Fail(Error::Wrap("setting socket permissions", Error::FromErrno("chmod " + path, err)));
  }
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    return Fail(Error::FromErrno("listen unix " + path + ": stat", err));
  }
  return UnixListener(std::move(fd), path, st.st_dev, st.st_ino);
}

}  // namespace lunvo::control
