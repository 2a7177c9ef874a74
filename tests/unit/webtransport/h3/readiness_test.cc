// The non-blocking side of a stream, used the way a relay uses it: every
// read and write runs on the loop, through Post and the readiness
// callbacks, and the test thread only looks at what they recorded.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "server_fixture.h"

namespace lunvo::webtransport::h3::testing {
namespace {

std::uint8_t PatternAt(std::size_t offset) { return static_cast<std::uint8_t>(offset % 251); }

std::vector<std::uint8_t> PatternFrom(std::size_t offset, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = PatternAt(offset + i);
  return v;
}

// What the loop-side user did, shared with its callbacks (which the stream
// keeps as long as it lives) and published to the test under mu.
struct LoopSide {
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::thread::id> threads;  // where the loop-side work ran
  bool allowed = true;                // the reader may consume
  std::size_t done = 0;               // bytes read, or written
  std::size_t would_block = 0;        // tries that got nothing
  bool mismatch = false;
  std::optional<Error> error;
  std::weak_ptr<Stream> stream;

  void Ran() {
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
  }
  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, [&] { return pred(*this); });
  }
};

// Under side.mu: an error, or nothing possible until the armed callback
// fires, ends this turn of the loop-side user.
bool ProgressLocked(LoopSide& side, const Result<std::size_t>& n) {
  if (!n) {
    side.error = n.error();
    side.cv.notify_all();
    return false;
  }
  if (*n == 0) {
    ++side.would_block;
    side.cv.notify_all();
    return false;
  }
  return true;
}

// Reads until nothing is there, the end, or the test holds it back.
void ReadOnLoop(const std::shared_ptr<LoopSide>& side) {
  side->Ran();
  auto stream = side->stream.lock();
  if (!stream) return;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    std::size_t offset = 0;
    {
      std::lock_guard lock(side->mu);
      if (!side->allowed) return;
      offset = side->done;
    }
    auto n = stream->TryRead(buf);
    std::lock_guard lock(side->mu);
    if (!ProgressLocked(*side, n)) return;
    for (std::size_t i = 0; i < *n; ++i) side->mismatch |= buf[i] != PatternAt(offset + i);
    side->done += *n;
    side->cv.notify_all();
  }
}

// Writes the pattern up to total, then ends the stream; or until an error.
// Each write is one piece: `piece` bytes, or when 0 a size of 1 to 7 bytes
// in turn (a relay of tiny messages: a 4-byte length, then the body).
void WriteOnLoop(const std::shared_ptr<LoopSide>& side, std::size_t total,
                 std::size_t piece = 256 * 1024) {
  side->Ran();
  auto stream = side->stream.lock();
  if (!stream) return;
  for (;;) {
    std::size_t offset = 0;
    {
      std::lock_guard lock(side->mu);
      if (side->error) return;
      offset = side->done;
    }
    if (offset == total) {
      (void)stream->CloseWrite();
      return;
    }
    const std::size_t size = piece > 0 ? piece : 1 + offset % 7;
    const auto chunk = PatternFrom(offset, std::min(total - offset, size));
    auto n = stream->TryWrite(chunk);
    std::lock_guard lock(side->mu);
    if (!ProgressLocked(*side, n)) return;
    side->done += *n;
    side->cv.notify_all();
  }
}

std::shared_ptr<LoopSide> Watch(const std::shared_ptr<Stream>& stream, std::size_t total = 0,
                                std::size_t piece = 256 * 1024) {
  auto side = std::make_shared<LoopSide>();
  side->stream = stream;
  stream->SetReadiness({
      .on_readable = [side] { ReadOnLoop(side); },
      .on_writable = [side, total, piece] { WriteOnLoop(side, total, piece); },
  });
  return side;
}

// A reader on the loop that stops consuming holds the peer back through flow
// control alone; once it consumes again every byte arrives, in order, and
// the end after them.
TEST(Readiness, ReaderOnTheLoopHoldsThePeerUntilItConsumes) {
  ServerFixture fx;
  Pair p = MakePair(fx);
  ASSERT_TRUE(p.sst);
  auto side = Watch(p.sst);
  {
    std::lock_guard lock(side->mu);
    side->allowed = false;
  }
  constexpr std::size_t kTotal = 32 << 20;
  std::atomic<std::size_t> written = 0;
  std::thread writer([&] {
    while (written < kTotal) {
      const auto chunk = PatternFrom(written, 256 * 1024);
      if (!p.cst->Write(chunk)) return;
      written += chunk.size();
    }
    (void)p.cst->CloseWrite();
  });
  ASSERT_TRUE(WaitUntilStalled(written));
  EXPECT_LT(written.load(), std::size_t{16} << 20);

  {
    std::lock_guard lock(side->mu);
    side->allowed = true;
  }
  ASSERT_TRUE(p.sst->Post([side] { ReadOnLoop(side); }));
  ASSERT_TRUE(side->WaitFor([](LoopSide& s) { return s.error.has_value(); }));
  writer.join();
  std::lock_guard lock(side->mu);
  EXPECT_TRUE(side->error->Is(ErrorCode::kEof)) << side->error->text();
  EXPECT_EQ(side->done, kTotal);
  EXPECT_FALSE(side->mismatch);
  EXPECT_GT(side->would_block, 0u);
  ASSERT_EQ(side->threads.size(), 1u) << "all on one thread";
  EXPECT_NE(*side->threads.begin(), std::this_thread::get_id());
}

// A writer on the loop fills the send buffer, waits for room without
// blocking the loop, and loses nothing.
TEST(Readiness, WriterOnTheLoopWaitsForRoomAndLosesNothing) {
  ServerFixture fx;
  Pair p = MakePair(fx);
  ASSERT_TRUE(p.sst);
  constexpr std::size_t kTotal = 8 << 20;  // eight times the send buffer
  auto side = Watch(p.sst, kTotal);
  ASSERT_TRUE(p.sst->Post([side] { WriteOnLoop(side, kTotal); }));
  std::vector<std::uint8_t> got(kTotal);
  ASSERT_TRUE(p.cst->ReadFull(got));
  EXPECT_EQ(got, PatternFrom(0, kTotal));
  std::uint8_t more = 0;
  auto end = p.cst->Read({&more, 1});
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(ErrorCode::kEof)) << end.error().text();
  std::lock_guard lock(side->mu);
  EXPECT_FALSE(side->error);
  EXPECT_GT(side->would_block, 0u) << "the buffer never filled";
  ASSERT_EQ(side->threads.size(), 1u);
  EXPECT_NE(*side->threads.begin(), std::this_thread::get_id());
}

// Tiny writes (which the stream joins into few buffers while the loop has
// not taken them) arrive whole and in order, past a full send buffer.
TEST(Readiness, TinyWritesOnTheLoopArriveWholeAndInOrder) {
  ServerFixture fx;
  Pair p = MakePair(fx);
  ASSERT_TRUE(p.sst);
  constexpr std::size_t kTotal = 3 << 20;
  auto side = Watch(p.sst, kTotal, 0);
  ASSERT_TRUE(p.sst->Post([side] { WriteOnLoop(side, kTotal, 0); }));
  std::vector<std::uint8_t> got(kTotal);
  ASSERT_TRUE(p.cst->ReadFull(got));
  EXPECT_EQ(got, PatternFrom(0, kTotal));
  std::lock_guard lock(side->mu);
  EXPECT_FALSE(side->error);
  EXPECT_GT(side->would_block, 0u) << "the buffer never filled";
}

// Whatever ends a direction wakes a callback armed on it, with the error a
// blocking call would give.
TEST(Readiness, TheEndOfADirectionWakesItsArmedCallback) {
  struct Case {
    const char* name;
    bool reading;  // else a writer with a full buffer is armed
    std::function<void(Pair&)> act;
    ErrorCode code;
    std::string text_prefix;
  } cases[] = {
      {"FIN", true, [](Pair& p) { ASSERT_TRUE(p.cst->CloseWrite()); }, ErrorCode::kEof,
       "end of stream"},
      {"stream reset", true, [](Pair& p) { p.cst->CancelWrite(42); }, ErrorCode::kOther,
       "stream reset by the peer with code 42"},
      {"session closed by the peer", true, [](Pair& p) { p.cs->Close(0, "x"); },
       ErrorCode::kPeerClosedSession, "session closed by the peer"},
      {"peer stops reading", false, [](Pair& p) { p.cst->CancelRead(7); }, ErrorCode::kOther,
       "stream stopped by the peer"},
      {"session closed by the peer, writer", false, [](Pair& p) { p.cs->Close(0, "x"); },
       ErrorCode::kPeerClosedSession, "session closed by the peer"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerFixture fx;
    Pair p = MakePair(fx);
    ASSERT_TRUE(p.sst);
    // Far more than the peer's windows take: the writer stays armed.
    constexpr std::size_t kEndless = std::size_t{1} << 40;
    auto side = Watch(p.sst, kEndless);
    if (c.reading) {
      ASSERT_TRUE(p.sst->Post([side] { ReadOnLoop(side); }));
    } else {
      ASSERT_TRUE(p.sst->Post([side] { WriteOnLoop(side, kEndless); }));
    }
    ASSERT_TRUE(side->WaitFor([](LoopSide& s) { return s.would_block > 0; }));
    c.act(p);
    ASSERT_TRUE(side->WaitFor([](LoopSide& s) { return s.error.has_value(); }));
    std::lock_guard lock(side->mu);
    EXPECT_TRUE(side->error->Is(c.code)) << side->error->text();
    EXPECT_EQ(side->error->text().rfind(c.text_prefix, 0), 0u) << side->error->text();
  }
}

}  // namespace
}  // namespace lunvo::webtransport::h3::testing
