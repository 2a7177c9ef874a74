#include "stream_send_buffer.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace lunvo::webtransport::h3 {
namespace {

std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// What Gather offers, as one string, and whether the FIN goes with it.
std::pair<std::string, bool> Offered(const StreamSendBuffer& b, std::size_t room) {
  std::array<ngtcp2_vec, 16> vec{};
  bool fin = true;
  const std::size_t n = b.Gather(std::span(vec).first(room), fin);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(vec[i].base, vec[i].base + vec[i].len);
  return {out, fin};
}

struct Ack {
  std::uint64_t offset, len;
};

struct GatherCase {
  const char* name;
  std::vector<std::string> chunks;
  bool finish;
  std::vector<std::uint64_t> sends;  // bytes ngtcp2 took, in turn
  std::vector<Ack> acks;
  std::size_t room;  // entries Gather may fill
  std::string want;
  bool want_fin;
};

TEST(StreamSendBuffer, GatherOffersTheUnsentBytesFromTheCursor) {
  const GatherCase cases[] = {
      {"nothing sent", {"abc", "defg", "hi"}, false, {}, {}, 16, "abcdefghi", false},
      {"FIN with the last bytes", {"abc", "defg"}, true, {}, {}, 16, "abcdefg", true},
      {"FIN alone once all was sent", {"abc"}, true, {3}, {}, 16, "", true},
      {"inside a chunk", {"abc", "defg", "hi"}, false, {5}, {}, 16, "fghi", false},
      {"across sends", {"abc", "defg", "hi"}, true, {2, 2, 1}, {}, 16, "fghi", true},
      {"at a chunk's end", {"abc", "defg", "hi"}, false, {7}, {}, 16, "hi", false},
      {"all sent", {"abc", "defg"}, false, {7}, {}, 16, "", false},
      {"FIN held back by a full vector", {"abc", "defg", "hi"}, true, {}, {}, 2, "abcdefg", false},
      {"acknowledged chunks dropped", {"abc", "defg", "hi"}, false, {8}, {{0, 3}}, 16, "i", false},
      {"acked past the cursor's chunk", {"abc", "defg", "hi"}, true, {7}, {{0, 3}, {3, 4}}, 16,
       "hi", true},
      {"ack inside a chunk keeps it", {"abc", "defg", "hi"}, false, {6}, {{0, 5}}, 16, "ghi", false},
      {"duplicate ack", {"abc", "defg", "hi"}, false, {4}, {{0, 3}, {0, 3}}, 16, "efghi", false},
  };
  for (const auto& c : cases) {
    StreamSendBuffer b;
    for (const auto& chunk : c.chunks) b.Append(Bytes(chunk));
    if (c.finish) b.Finish();
    for (std::uint64_t n : c.sends) b.Sent(n, false);  // the FIN stays unsent
    for (const auto& a : c.acks) b.Acked(a.offset, a.len);
    auto [got, fin] = Offered(b, c.room);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(fin, c.want_fin) << c.name;
  }
}

TEST(StreamSendBuffer, CountsWhatIsUnsentUnackedAndDone) {
  StreamSendBuffer b;
  EXPECT_FALSE(b.WantsSend());
  b.Append(std::span<const std::uint8_t>(Bytes("abc")));
  b.Append(Bytes("defg"));
  b.Finish();
  EXPECT_TRUE(b.HasUnsent());
  EXPECT_TRUE(b.WantsSend());
  b.Sent(7, false);  // the bytes went without the FIN
  EXPECT_FALSE(b.HasUnsent());
  EXPECT_TRUE(b.WantsSend());
  b.Sent(0, true);
  EXPECT_FALSE(b.WantsSend());
  EXPECT_TRUE(b.HasUnacked());
  EXPECT_EQ(b.Acked(0, 5), 5u);
  EXPECT_EQ(b.Acked(0, 5), 0u);  // nothing new
  EXPECT_FALSE(b.AllAcked());
  EXPECT_EQ(b.Acked(5, 2), 2u);
  EXPECT_FALSE(b.HasUnacked());
  EXPECT_TRUE(b.AllAcked());
}

TEST(StreamSendBuffer, DropUnsentGivesUpTheRestAndTheFin) {
  StreamSendBuffer b;
  b.Append(Bytes("abcdef"));
  b.Finish();
  b.Sent(2, false);
  b.DropUnsent();
  EXPECT_FALSE(b.fin());
  EXPECT_FALSE(b.HasUnsent());
  EXPECT_FALSE(b.WantsSend());
  b.Acked(0, 2);
  EXPECT_FALSE(b.HasUnacked());
  EXPECT_FALSE(b.AllAcked());  // no FIN went out
}

}  // namespace
}  // namespace lunvo::webtransport::h3
