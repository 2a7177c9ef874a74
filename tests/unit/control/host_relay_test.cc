// The relay's queues once the relay has stopped.
#include "host_relay.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <vector>

#include "unique_fd.h"

namespace lunvo {
namespace {

// Messages held until the channel opens, released after the relay stopped:
// nothing may put the queue in the relay's line any more, or the queue and
// the relay's core would keep each other alive for good.
TEST(HostRelayStopped, LateFramesLeaveNoQueueInTheLine) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  UniqueFd host(fds[0]), side(fds[1]);
  FrameWriter writer(side.get());
  HostRelay relay(writer);
  auto queue = relay.MakeQueue("c1", 1 << 20);
  const std::vector<std::uint8_t> message(100, 7);
  ASSERT_TRUE(queue->PushData(message));  // held: the channel is not open yet
  relay.Finish();

  queue->OpenData();
  EXPECT_TRUE(queue->PushData(message));
  queue->PushFrame(FrameType::kStatus, message, "Error sending status");
  EXPECT_EQ(queue.use_count(), 1);
}

}  // namespace
}  // namespace lunvo
