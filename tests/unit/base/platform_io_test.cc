// The platform seam, on whichever form this build has (eventfd or pipe,
// ppoll or poll, accept4 or accept and fcntl).
#include "platform_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/un.h>

#include <cstring>
#include <string>

namespace lunvo {
namespace {

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  const timespec zero{};
  return PollPrecise(&p, 1, &zero) == 1 && (p.revents & POLLIN) != 0;
}

TEST(WakeEvent, SignalsCoalesceUntilCleared) {
  auto w = WakeEvent::Create();
  ASSERT_TRUE(w) << w.error().text();
  ASSERT_TRUE(w->valid());
  EXPECT_FALSE(Readable(w->fd()));
  for (int i = 0; i < 1000; ++i) w->Signal();
  EXPECT_TRUE(Readable(w->fd()));
  w->Clear();
  EXPECT_FALSE(Readable(w->fd()));
  // Clearing what was not signalled neither blocks nor breaks the next one.
  w->Clear();
  w->Signal();
  EXPECT_TRUE(Readable(w->fd()));
}

TEST(WakeEvent, DefaultIsNotValid) { EXPECT_FALSE(WakeEvent{}.valid()); }

TEST(PollPrecise, NoTimeoutWaitsForReadiness) {
  auto w = WakeEvent::Create();
  ASSERT_TRUE(w);
  w->Signal();
  pollfd p{w->fd(), POLLIN, 0};
  EXPECT_EQ(PollPrecise(&p, 1, nullptr), 1);
}

TEST(PollPrecise, ShortTimeoutExpires) {
  auto w = WakeEvent::Create();
  ASSERT_TRUE(w);
  pollfd p{w->fd(), POLLIN, 0};
  const timespec ns{0, 1};  // rounded up, not down to a busy zero, where poll takes ms
  EXPECT_EQ(PollPrecise(&p, 1, &ns), 0);
}

TEST(AcceptCloseOnExec, AcceptedSocketIsClosedOnExec) {
  const std::string path = ::testing::TempDir() + "platform_io_accept.sock";
  ::unlink(path.c_str());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM, 0));
  ASSERT_TRUE(listener.valid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), MaxListenBacklog()), 0);
  UniqueFd client(::socket(AF_UNIX, SOCK_STREAM, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  UniqueFd accepted(AcceptCloseOnExec(listener.get()));
  ::unlink(path.c_str());
  ASSERT_TRUE(accepted.valid()) << std::strerror(errno);
  EXPECT_NE(::fcntl(accepted.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(AcceptCloseOnExec, FailureSetsErrno) {
  errno = 0;
  EXPECT_EQ(AcceptCloseOnExec(-1), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(MaxListenBacklog, NeverBelowSomaxconn) { EXPECT_GE(MaxListenBacklog(), SOMAXCONN); }

}  // namespace
}  // namespace lunvo
