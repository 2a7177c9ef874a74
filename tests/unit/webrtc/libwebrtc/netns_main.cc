// Runs the tests in a network namespace of their own with one veth pair
// whose one end has an address (the stack ignores loopback), so the peer
// connections' traffic never leaves the process's namespace. Without the right to make one, the
// tests are skipped.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdlib>

#include "netns.h"

namespace lunvo::testing_rtc {

bool& InOwnNamespace() {
  static bool in = false;
  return in;
}

}  // namespace lunvo::testing_rtc

// The stack's threads live as long as the process (as the engine's do), and
// the leak checker loses sight of the list each keeps of the threads it may
// call into.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:rtc::Thread::AllowInvokesToThread\n";
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no namespace.
  if (!testing::GTEST_FLAG(list_tests) && ::unshare(CLONE_NEWNET) == 0) {
    lunvo::testing_rtc::InOwnNamespace() =
        std::system("ip link set lo up && ip link add lvt0 type veth peer name lvt1 && "
                    "ip addr add 10.99.0.1/24 dev lvt0 && ip link set lvt1 up && "
                    "ip link set lvt0 up") == 0;
  }
  return RUN_ALL_TESTS();
}
