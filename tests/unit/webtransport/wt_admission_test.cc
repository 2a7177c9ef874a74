#include "wt_admission.h"

#include <gtest/gtest.h>

#include <string>

#include "wt_server.h"

namespace lunvo::webtransport {
namespace {

// Requests are admitted for the open listener only, each identifier once,
// within the slots and each client's share; what a close or an admission
// gives back is free again at once.
TEST(WtAdmission, ClaimsSlotsAndSharesFollowTheirRules) {
  wtListener first, second;
  WtAdmission a(3, 2);
  EXPECT_EQ(a.reserve("wt:a", &first, "c1"), 503) << "nothing is open yet";
  a.Open(&first);
  EXPECT_EQ(a.reserve("wt:a", &second, "c1"), 503) << "another listener's request";
  EXPECT_EQ(a.reserve("wt:a", nullptr, "c1"), 503) << "a listener already gone";
  EXPECT_EQ(a.reserve("wt:a", &first, "c1"), 0);
  EXPECT_EQ(a.reserve("wt:a", &first, "c2"), 409) << "the identifier is claimed";
  EXPECT_EQ(a.reserve("wt:b", &first, "c1"), 0);
  EXPECT_EQ(a.reserve("wt:c", &first, "c1"), 503) << "c1's share is spent";
  EXPECT_EQ(a.reserve("wt:c", &first, "c2"), 0);
  EXPECT_EQ(a.reserve("wt:d", &first, "c3"), 503) << "every slot is taken";
  EXPECT_EQ(a.PendingForTest(), 3);
  EXPECT_EQ(a.PendingForTest("c1"), 2);

  a.release("wt:a");  // admitted: the slot is free, the claim stays
  EXPECT_EQ(a.PendingForTest("c1"), 1);
  EXPECT_EQ(a.reserve("wt:a", &first, "c1"), 409);
  EXPECT_EQ(a.reserve("wt:d", &first, "c1"), 0);
  a.Unclaim("wt:a");  // closed: the identifier is free
  EXPECT_EQ(a.reserve("wt:a", &first, "c3"), 503) << "but no slot";
  a.release("wt:b");
  a.Unclaim("wt:b");
  EXPECT_EQ(a.reserve("wt:a", &first, "c3"), 0);

  EXPECT_TRUE(a.Stop().empty()) << "no claim has a session yet";
  EXPECT_EQ(a.reserve("wt:e", &first, "c4"), 503) << "stopped";
  EXPECT_FALSE(a.Attach("wt:a", nullptr, &first)) << "a session made after the stop";
  a.Open(&second);
  EXPECT_EQ(a.reserve("wt:a", &second, "c4"), 409) << "claims outlive the listener";
  EXPECT_EQ(a.session("wt:a"), nullptr) << "never registered";
}

}  // namespace
}  // namespace lunvo::webtransport
