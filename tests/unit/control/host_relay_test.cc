// The queues towards the host: order per queue whether a frame was written
// at once by its pushing thread or later by the relay, the bound on
// received bytes, and nothing written once Finish has returned.
#include "host_relay.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "protocol_records.h"
#include "test_support.h"
#include "unique_fd.h"

namespace lunvo {
using namespace lunvo::control;
namespace {

struct Host {
  UniqueFd ours, theirs;
  Host() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ours.reset(fds[0]);
    theirs.reset(fds[1]);
    int small = 8192;  // the host falls behind often, so both paths are taken
    ::setsockopt(ours.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
};

std::vector<std::uint8_t> Message(std::uint32_t seq, std::size_t size) {
  std::vector<std::uint8_t> m(std::max<std::size_t>(size, 4), static_cast<std::uint8_t>(seq));
  m[0] = static_cast<std::uint8_t>(seq >> 24);
  m[1] = static_cast<std::uint8_t>(seq >> 16);
  m[2] = static_cast<std::uint8_t>(seq >> 8);
  m[3] = static_cast<std::uint8_t>(seq);
  return m;
}

std::uint32_t SeqOf(std::span<const std::uint8_t> m) {
  return (std::uint32_t{m[0]} << 24) | (std::uint32_t{m[1]} << 16) | (std::uint32_t{m[2]} << 8) |
         m[3];
}

// Two connections pushing from their own threads, one of them with FLOW
// advice in between, while the host reads in bursts: every queue's frames
// arrive whole and in the order pushed (FLOW may pass waiting messages).
TEST(HostRelay, EachQueueKeepsItsOrderWhateverWritesIt) {
  Host host;
  FrameWriter writer(host.ours.get());
  HostRelay relay(writer);
  constexpr std::uint32_t kMessages = 3000;
  auto a = relay.MakeQueue("a", 64 << 20);
  auto b = relay.MakeQueue("b", 64 << 20);
  a->OpenData();
  b->OpenData();
  std::thread ta([&] {
    for (std::uint32_t i = 0; i < kMessages; ++i) {
      ASSERT_TRUE(a->PushData(Message(i, 1 + (i * 131) % 20000)));
    }
  });
  std::thread tb([&] {
    for (std::uint32_t i = 0; i < kMessages; ++i) {
      ASSERT_TRUE(b->PushData(Message(i, 64)));
      if (i % 100 == 0) {
        b->PushFrame(FrameType::kFlow, EncodeRecord(FlowPayload{"b", i % 200 == 0}),
                     "Error sending FLOW", HostRelay::Queue::Order::kAheadOfMessages);
      }
    }
  });
  FrameReader reader(host.theirs.get());
  std::uint32_t next_a = 0, next_b = 0, flows = 0;
  bool paused_next = true;
  while (next_a < kMessages || next_b < kMessages || flows < kMessages / 100) {
    auto f = reader.ReadFrame();
    ASSERT_TRUE(f.has_value());
    if (f->type == static_cast<std::uint8_t>(FrameType::kFlow)) {
      auto flow = DecodeRecord<FlowPayload>(f->payload.span());
      ASSERT_TRUE(flow.has_value());
      EXPECT_EQ(flow->paused, paused_next) << "FLOW frames keep their own order";
      paused_next = !paused_next;
      ++flows;
      continue;
    }
    auto d = ParseDataFrame(f->payload);
    ASSERT_TRUE(d.has_value());
    std::uint32_t& next = d->connection_id == "a" ? next_a : next_b;
    ASSERT_EQ(SeqOf(d->data.span()), next) << d->connection_id;
    ++next;
    if (next % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ta.join();
  tb.join();
  EXPECT_EQ(a->PendingDataBytesForTest(), 0u);
  EXPECT_EQ(b->PendingDataBytesForTest(), 0u);
}

TEST(HostRelay, RefusesMessagesPastTheBoundWhileTheHostReadsNothing) {
  Host host;
  FrameWriter writer(host.ours.get());
  writer.SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  HostRelay relay(writer);
  auto q = relay.MakeQueue("q", 100000);
  q->OpenData();
  std::size_t accepted = 0;
  Status st;
  while ((st = q->PushData(Message(1, 10000)))) accepted += 10000;
  EXPECT_NE(st.error().text().find("(limit 100000)"), std::string::npos) << st.error().text();
  // What the socket took at once does not count against the bound.
  EXPECT_GE(accepted, 90000u);
  writer.SetDeadline(std::chrono::steady_clock::now());
}

// A producer held back above a mark hears once, and only once the bytes
// waiting have fallen to the low mark; below it nothing is armed.
TEST(HostRelay, DrainNoticeComesOnceTheHostCatchesUp) {
  Host host;
  FrameWriter writer(host.ours.get());
  writer.SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  HostRelay relay(writer);
  constexpr std::size_t kLow = 50000;
  auto q = relay.MakeQueue("q", 1 << 20, kLow, kLow);
  q->OpenData();
  EXPECT_FALSE(q->WhenDrained([] { ADD_FAILURE() << "armed with nothing waiting"; }));
  for (std::uint32_t i = 0; i < 40; ++i) ASSERT_TRUE(q->PushData(Message(i, 10000)));
  std::mutex mu;
  std::condition_variable cv;
  int notices = 0;
  std::size_t waiting_at_notice = 0;
  ASSERT_TRUE(q->WhenDrained([&] {
    const std::size_t waiting = q->PendingDataBytesForTest();  // no lock is held here
    std::lock_guard lock(mu);
    ++notices;
    waiting_at_notice = waiting;
    cv.notify_all();
  }));
  FrameReader reader(host.theirs.get());
  for (std::uint32_t i = 0; i < 40; ++i) {
    auto f = reader.ReadFrame();
    ASSERT_TRUE(f.has_value());
    auto d = ParseDataFrame(f->payload);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(SeqOf(d->data.span()), i);
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return notices > 0; }));
  EXPECT_LE(waiting_at_notice, kLow);
  lock.unlock();
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(q->PushData(Message(i, 10000)));
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(reader.ReadFrame().has_value());
  lock.lock();
  EXPECT_EQ(notices, 1);
  lock.unlock();
  writer.SetDeadline(std::chrono::steady_clock::now());
}

// A message or a vital frame that cannot be written is reported once;
// other frames only to the log.
TEST(HostRelay, AFailedWriteIsReportedOnce) {
  struct Case {
    const char* name;
    std::function<void(HostRelay::Queue&)> push;
    int reports;
  } cases[] = {
      {"message", [](auto& q) { (void)q.PushData(Message(1, 100)); }, 1},
      {"vital frame",
       [](auto& q) {
         q.PushFrame(FrameType::kStatus, EncodeRecord(FlowPayload{"q", true}), "Error", {}, true);
       },
       1},
      {"other frame",
       [](auto& q) { q.PushFrame(FrameType::kFlow, EncodeRecord(FlowPayload{"q", true}), "Error"); },
       0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    FrameWriter writer(host.ours.get());
    HostRelay relay(writer);
    auto q = relay.MakeQueue("q", 1 << 20);
    q->OpenData();
    std::atomic<int> reports = 0;
    q->WhenWriteFails([&] { ++reports; });
    ::shutdown(host.theirs.get(), SHUT_RDWR);
    for (int i = 0; i < 5; ++i) c.push(*q);
    relay.Finish();  // whatever waited has been tried
    EXPECT_EQ(reports.load(), c.reports);
  }
}

// The rest of a frame that the socket took only in part stands for that
// frame: when it cannot be written, the failure is reported as the frame's
// own would have been, with the frame's log text (none here).
TEST(HostRelay, TheRestOfAPartlyWrittenFrameFailsAsTheFrameWould) {
  testing_support::LogCapture logs;
  Host host;
  FrameWriter writer(host.ours.get());
  HostRelay relay(writer);
  auto q = relay.MakeQueue("q", 8 << 20);
  q->OpenData();
  std::atomic<int> reports = 0;
  q->WhenWriteFails([&] { ++reports; });
  auto frame = MakeDataFrame("q", 1 << 20);
  ASSERT_TRUE(frame);
  // Written at once, and only in part: the socket takes a few kilobytes.
  ASSERT_TRUE(q->PushDataFrame(std::move(*frame), ""));
  ::shutdown(host.theirs.get(), SHUT_RDWR);
  relay.Finish();
  EXPECT_EQ(reports.load(), 1);
  EXPECT_TRUE(logs.Lines().empty()) << logs.Lines().front();
}

// A sealed queue drops the messages nobody has started to write and takes
// nothing more; a later queue of the same identifier writes nothing until
// the sealed one is empty, even when its own frames could go at once.
TEST(HostRelay, AReusedIdentifierWaitsForTheSealedQueue) {
  Host host;
  FrameWriter writer(host.ours.get());
  HostRelay relay(writer);
  auto old_queue = relay.MakeQueue("q", 64 << 20);
  auto other = relay.MakeQueue("other", 64 << 20);
  old_queue->OpenData();
  other->OpenData();
  constexpr std::uint32_t kMessages = 200;
  for (std::uint32_t i = 0; i < kMessages; ++i) ASSERT_TRUE(old_queue->PushData(Message(i, 4096)));
  const std::size_t charged = old_queue->PendingDataBytesForTest();
  old_queue->Seal(FrameType::kStatus, EncodeRecord(StatusPayload{"q", "closed", "gone"}), "");
  EXPECT_LT(old_queue->PendingDataBytesForTest(), charged) << "nothing was dropped";
  ASSERT_TRUE(old_queue->PushData(Message(999, 10)));  // ignored
  auto new_queue = relay.MakeQueue("q", 64 << 20);
  new_queue->OpenData();
  new_queue->PushFrame(FrameType::kWtSession, EncodeRecord(WTSessionPayload{"q", "", ""}), "");
  ASSERT_TRUE(new_queue->PushData(Message(7, 10)));
  ASSERT_TRUE(other->PushData(Message(5, 10)));  // other identifiers are not held up

  FrameReader reader(host.theirs.get());
  std::uint32_t next = 0;
  bool other_seen = false;
  std::vector<std::uint8_t> after;  // frame types once the old messages ended
  while (after.size() < 3) {
    auto f = reader.ReadFrame();
    ASSERT_TRUE(f.has_value());
    if (f->type == static_cast<std::uint8_t>(FrameType::kData)) {
      auto d = ParseDataFrame(f->payload);
      ASSERT_TRUE(d.has_value());
      if (d->connection_id == "other") {
        other_seen = true;
        continue;
      }
      if (after.empty()) {
        ASSERT_EQ(SeqOf(d->data.span()), next++) << "old messages in order";
        continue;
      }
      EXPECT_EQ(SeqOf(d->data.span()), 7u) << "only the new session's message";
    }
    after.push_back(f->type);
  }
  EXPECT_EQ(after, (std::vector<std::uint8_t>{static_cast<std::uint8_t>(FrameType::kStatus),
                                              static_cast<std::uint8_t>(FrameType::kWtSession),
                                              static_cast<std::uint8_t>(FrameType::kData)}));
  EXPECT_LT(next, kMessages) << "the unstarted messages were dropped";
  EXPECT_TRUE(other_seen);
  new_queue->AwaitWritten();
  EXPECT_EQ(old_queue->PendingDataBytesForTest(), 0u);
}

// Frames pushed while the relay finishes are written or dropped, never
// written after Finish has returned (the writer goes right after it).
TEST(HostRelay, NothingIsWrittenOnceFinishReturns) {
  for (int round = 0; round < 20; ++round) {
    Host host;
    auto writer = std::make_unique<FrameWriter>(host.ours.get());
    auto relay = std::make_unique<HostRelay>(*writer);
    auto q = relay->MakeQueue("q", 1 << 20);
    q->OpenData();
    std::atomic<bool> stop = false;
    std::thread pusher([&] {
      while (!stop) (void)q->PushData(Message(2, 32));
    });
    std::thread reader([&] {
      std::uint8_t buf[65536];
      while (::read(host.theirs.get(), buf, sizeof buf) > 0) {
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    relay->Finish();
    writer.reset();  // a write after this would be a use after free
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stop = true;
    pusher.join();
    ::shutdown(host.ours.get(), SHUT_RDWR);
    reader.join();
  }
}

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
