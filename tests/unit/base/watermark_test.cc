#include "watermark.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lunvo {
namespace {

// A watermark of 10 KiB / 4 KiB that notes its turns.
struct Noted {
  std::vector<std::string> turns;
  Watermark mark{10 * 1024, 4 * 1024, [this] { turns.push_back("paused"); },
                 [this] { turns.push_back("resumed"); }};
};

// Hysteresis: one turn per crossing, none while the level hovers between
// the marks or at one of them.
TEST(Watermark, TurnsOncePerCrossingAndNotBetweenTheMarks) {
  Noted n;
  std::vector<std::size_t> charges;
  for (int i = 0; i < 10; ++i) charges.push_back(n.mark.Add(1024));  // exactly at the high mark
  EXPECT_TRUE(n.turns.empty());
  charges.push_back(n.mark.Add(1));  // one tiny message passes it at 1 KiB
  EXPECT_EQ(n.turns, std::vector<std::string>{"paused"});
  EXPECT_EQ(n.mark.level(), 11u * 1024);
  for (int i = 0; i < 3; ++i) n.mark.Add(5000);  // further above: nothing
  for (int i = 0; i < 3; ++i) n.mark.Release(MessageCharge(5000));
  for (int i = 0; i < 6; ++i) n.mark.Release(charges[i]);  // 5 KiB: between the marks
  EXPECT_TRUE(n.mark.paused());
  EXPECT_EQ(n.turns.size(), 1u);
  n.mark.Release(charges[6]);  // 4 KiB: at the low mark
  EXPECT_EQ(n.turns, (std::vector<std::string>{"paused", "resumed"}));
  n.mark.Add(7000);  // 10.8 KiB again
  n.mark.Release(MessageCharge(7000));
  EXPECT_EQ(n.turns, (std::vector<std::string>{"paused", "resumed", "paused", "resumed"}));
}

// A measured level (a channel's buffered amount): a rise only pauses and a
// fall only resumes, and Reset turns nothing.
TEST(Watermark, MeasuredLevelsTurnOnlyInTheirDirection) {
  Noted n;
  n.mark.FallTo(0);
  n.mark.RiseTo(20000);
  n.mark.RiseTo(100);  // a figure that came late does not resume
  EXPECT_TRUE(n.mark.paused());
  n.mark.FallTo(5000);
  EXPECT_TRUE(n.mark.paused());
  n.mark.FallTo(4096);
  EXPECT_FALSE(n.mark.paused());
  n.mark.RiseTo(20000);
  n.mark.Reset();
  EXPECT_FALSE(n.mark.paused());
  EXPECT_EQ(n.mark.level(), 0u);
  EXPECT_EQ(n.turns, (std::vector<std::string>{"paused", "resumed", "paused"}));
}

TEST(Watermark, CountsEveryMessageAtItsChargeAgainstACap) {
  Watermark mark(1 << 20, 1 << 18);
  EXPECT_EQ(mark.Add(0), kMinMessageCharge);
  EXPECT_EQ(mark.Add(5000), 5000u);
  EXPECT_EQ(mark.level(), kMinMessageCharge + 5000);
  EXPECT_FALSE(mark.WouldPass(1, kMinMessageCharge * 2 + 5000));
  EXPECT_TRUE(mark.WouldPass(1, kMinMessageCharge * 2 + 4999));
  EXPECT_TRUE(mark.WouldPass(1, 10));  // already past a smaller cap
  mark.Release(1 << 30);               // never below empty
  EXPECT_EQ(mark.level(), 0u);
  EXPECT_FALSE(mark.paused());
}

TEST(Watermark, FellToLowIsTheLowMarkRuleForOneChange) {
  struct Case {
    std::size_t before, now;
    bool fell;
  } cases[] = {
      {101, 100, true}, {500, 0, true}, {100, 50, false}, {101, 101, false}, {50, 200, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Watermark::FellToLow(c.before, c.now, 100), c.fell) << c.before << " " << c.now;
  }
}

}  // namespace
}  // namespace lunvo
