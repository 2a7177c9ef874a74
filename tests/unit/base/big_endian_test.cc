#include "big_endian.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace lunvo {
namespace {

// The most significant byte comes first, whatever the host's order; the
// values are chosen so that a swapped pair or a sign extension shows.
TEST(BigEndian, ReadsAndWritesTheMostSignificantByteFirst) {
  struct Case {
    std::uint32_t value;
    std::array<std::uint8_t, 4> bytes;
  } cases[] = {
      {0, {0, 0, 0, 0}},
      {1, {0, 0, 0, 1}},
      {0x01020304, {1, 2, 3, 4}},
      {0x80FF7F00, {0x80, 0xFF, 0x7F, 0x00}},
      {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BigEndian32(c.value), c.bytes) << c.value;
    EXPECT_EQ(ReadBigEndian32(c.bytes), c.value) << c.value;
    EXPECT_EQ(ReadBigEndian32(c.bytes.data()), c.value) << c.value;
    // The low half as a 16-bit field.
    std::array<std::uint8_t, 2> half{};
    PutBigEndian16(half.data(), static_cast<std::uint16_t>(c.value));
    EXPECT_EQ(half[0], c.bytes[2]) << c.value;
    EXPECT_EQ(half[1], c.bytes[3]) << c.value;
    EXPECT_EQ(ReadBigEndian16(half.data()), static_cast<std::uint16_t>(c.value)) << c.value;
  }
  static_assert(ReadBigEndian16(BigEndian32(0xABCD).data() + 2) == 0xABCD);
}

}  // namespace
}  // namespace lunvo
