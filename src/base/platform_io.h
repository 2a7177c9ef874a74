// The few system calls whose best form is Linux's own, each beside a plain
// POSIX form for the systems without it. platform_io_linux.cc or
// platform_io_posix.cc is built (CMake option LUNVO_PORTABLE_IO); this
// header is the same for both.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <ctime>

#include "error.h"
#include "unique_fd.h"

namespace lunvo {

// A descriptor another thread makes readable to wake a poll: an eventfd,
// or the two ends of a non-blocking pipe. Signals before a Clear coalesce.
class WakeEvent {
 public:
  WakeEvent() = default;  // not valid: Create makes a usable one
  static Result<WakeEvent> Create();

  bool valid() const { return read_.valid(); }
  // Polled for POLLIN.
  int fd() const { return read_.get(); }
  // Any thread: makes fd readable until the next Clear.
  void Signal() const;
  // Makes fd unreadable again (what was signalled is consumed).
  void Clear() const;

 private:
  UniqueFd read_;
  UniqueFd write_;  // the pipe's writing end; an eventfd is both ends in read_
};

// poll with a timeout of nanosecond precision where the system has ppoll;
// elsewhere the timeout is rounded up to whole milliseconds (a wake-up is
// never early). timeout null: no timeout. Returns what poll returns.
int PollPrecise(pollfd* fds, nfds_t count, const timespec* timeout);

// accept on a listening socket, the new descriptor closed on exec; returns
// it, or -1 with errno set.
int AcceptCloseOnExec(int listener);

// The largest backlog listen takes here: the system's current limit where
// it can be read, never below SOMAXCONN.
int MaxListenBacklog();

// Gives the allocator's free pages back to the system where it can; a walk
// of the heap, so for rare occasions.
void TrimHeap();

// The user id of the process at the other end of a connected Unix-domain
// socket, as the kernel recorded it when the connection was made
// (SO_PEERCRED, or getpeereid where that is the system's call).
Result<uid_t> PeerUid(int fd);

// Keeps the process's memory, which holds secrets, away from other
// processes of the same user and out of core files: no core dumps, and
// where the system allows it, no ptrace or /proc access by non-root
// processes (PR_SET_DUMPABLE 0, as ssh-agent does).
void ProtectProcessMemory();

}  // namespace lunvo
