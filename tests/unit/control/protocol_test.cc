#include "protocol.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "unique_fd.h"
#include "write_data_frame.h"

namespace lunvo {
using namespace lunvo::control;
namespace {

using testing_support::B;
using testing_support::Bytes;
using testing_support::WriteDataFrame;

struct SocketPair {
  UniqueFd a, b;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
  void Send(const Bytes& bytes) {
    ASSERT_EQ(::write(a.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  Bytes ReadAll() {
    a.reset();  // so that the read side sees the end
    Bytes out;
    std::uint8_t buf[65536];
    for (;;) {
      ssize_t n = ::read(b.get(), buf, sizeof buf);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }
};

// What the reader makes of a byte stream that the host then closes.
struct ReadCase {
  const char* name;
  Bytes stream;
  std::string want_error;  // empty: a frame is expected
  ErrorCode want_cause = ErrorCode::kOther;
  std::uint8_t want_type = 0;
  Bytes want_payload;
};

class ReadFrameTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadFrameTest, ReadsOrFailsWithTheExactText) {
  const ReadCase& c = GetParam();
  SocketPair p;
  p.Send(c.stream);
  p.a.reset();
  FrameReader reader(p.b.get());
  auto frame = reader.ReadFrame();
  if (c.want_error.empty()) {
    ASSERT_TRUE(frame.has_value()) << frame.error().text();
    EXPECT_EQ(frame->type, c.want_type);
    EXPECT_EQ(Bytes(frame->payload.span().begin(), frame->payload.span().end()), c.want_payload);
    return;
  }
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error().text(), c.want_error);
  if (c.want_cause != ErrorCode::kOther) {
    ASSERT_NE(frame.error().cause(), nullptr);
    EXPECT_EQ(frame.error().cause()->code(), c.want_cause);
    EXPECT_TRUE(frame.error().Is(c.want_cause));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadFrameTest,
    testing::Values(
        ReadCase{"length_one_gives_empty_payload", B({0, 0, 0, 1, 7}), "", {}, 7, {}},
        ReadCase{"payload_bytes", B({0, 0, 0, 3, 9, 0xaa, 0xbb}), "", {}, 9, B({0xaa, 0xbb})},
        ReadCase{"zero_length", B({0, 0, 0, 0, 7, 7, 7}), "empty frame"},
        ReadCase{"eof_between_frames", {}, "reading frame length: EOF", ErrorCode::kEof},
        ReadCase{"eof_inside_length", B({0, 0}), "reading frame length: unexpected EOF",
                 ErrorCode::kUnexpectedEof},
        ReadCase{"eof_before_body", B({0, 0, 0, 10}), "reading frame body (10 bytes): EOF",
                 ErrorCode::kEof},
        ReadCase{"eof_inside_body", B({0, 0, 0, 10, 1, 2, 3, 4}),
                 "reading frame body (10 bytes): unexpected EOF", ErrorCode::kUnexpectedEof},
        ReadCase{"over_the_limit", B({0x01, 0x01, 0x00, 0x03}),
                 "frame of 16842755 bytes exceeds the limit of 16842754 bytes"},
        ReadCase{"huge_length", B({0xff, 0xff, 0xff, 0xff}),
                 "frame of 4294967295 bytes exceeds the limit of 16842754 bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadFrame, AcceptsTheLargestDataFrame) {
  SocketPair p;
  std::thread writer([&] {
    FrameWriter w(p.a.get());
    std::string id(kMaxConnectionIdLength, 'i');
    Bytes data(kMaxMessageSize, 0x5a);
    EXPECT_TRUE(WriteDataFrame(w, id, data).has_value());
  });
  FrameReader reader(p.b.get());
  auto frame = reader.ReadFrame();
  writer.join();
  ASSERT_TRUE(frame.has_value()) << frame.error().text();
  auto df = ParseDataFrame(frame->payload);
  ASSERT_TRUE(df.has_value());
  EXPECT_EQ(df->connection_id.size(), kMaxConnectionIdLength);
  EXPECT_EQ(df->data.size(), kMaxMessageSize);
}

TEST(ReadFrame, PayloadsOutliveLaterReads) {
  SocketPair p;
  p.Send(B({0, 0, 0, 3, 5, 0, 0, 0, 0, 0, 2, 1, 0x11}));
  FrameReader reader(p.b.get());
  auto first = reader.ReadFrame();
  ASSERT_TRUE(first.has_value());
  auto df = ParseDataFrame(first->payload);
  ASSERT_TRUE(df.has_value());
  SharedBytes kept = df->data;
  first = {};
  df = {};
  auto second = reader.ReadFrame();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(kept.size(), 0u);
  EXPECT_EQ(second->payload.str(), "\x11");
}

TEST(WriteFrame, ExactBytes) {
  SocketPair p;
  FrameWriter w(p.a.get());
  ASSERT_TRUE(w.WriteFrame(FrameType::kPong, {}).has_value());
  ASSERT_TRUE(w.WriteFrame(6, B({1, 2, 3})).has_value());
  ASSERT_TRUE(WriteDataFrame(w, "a", AsBytes("xy")).has_value());
  ASSERT_TRUE(WriteDataFrame(w, "", {}).has_value());
  EXPECT_EQ(p.ReadAll(), B({0, 0, 0, 1, 8,                          //
                            0, 0, 0, 4, 6, 1, 2, 3,                 //
                            0, 0, 0, 6, 5, 0, 1, 0x61, 0x78, 0x79,  //
                            0, 0, 0, 3, 5, 0, 0}));
}

TEST(WriteFrame, RefusesOverlongIdentifierWithoutWriting) {
  SocketPair p;
  FrameWriter w(p.a.get());
  auto st = WriteDataFrame(w, std::string(kMaxConnectionIdLength + 1, 'x'), AsBytes("d"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "connection id of 65536 bytes is longer than 65535 bytes");
  EXPECT_TRUE(p.ReadAll().empty());
}

TEST(WriteFrame, ClosedPeerIsAnErrorNotASignal) {
  SocketPair p;
  p.b.reset();
  FrameWriter w(p.a.get());
  auto st = w.WriteFrame(FrameType::kPong, {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().sys_errno(), EPIPE);
  // The writer keeps no broken state: the next call tries again.
  EXPECT_FALSE(w.WriteFrame(FrameType::kPong, {}).has_value());
}

TEST(WriteFrame, ConcurrentWritersNeverInterleave) {
  SocketPair p;
  FrameWriter w(p.a.get());
  constexpr int kPerThread = 200;
  const Bytes big(100000, 0xab);
  const Bytes small(3, 0xcd);
  std::thread t1([&] {
    for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(w.WriteFrame(1, big).has_value());
  });
  std::thread t2([&] {
    for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(WriteDataFrame(w, "id", small).has_value());
  });
  FrameReader reader(p.b.get());
  int bigs = 0, smalls = 0;
  for (int i = 0; i < 2 * kPerThread; ++i) {
    auto f = reader.ReadFrame();
    ASSERT_TRUE(f.has_value());
    if (f->type == 1) {
      ASSERT_EQ(Bytes(f->payload.span().begin(), f->payload.span().end()), big);
      ++bigs;
    } else {
      ASSERT_EQ(f->type, 5);
      auto df = ParseDataFrame(f->payload);
      ASSERT_TRUE(df.has_value());
      ASSERT_EQ(df->connection_id, "id");
      ASSERT_EQ(Bytes(df->data.span().begin(), df->data.span().end()), small);
      ++smalls;
    }
  }
  t1.join();
  t2.join();
  EXPECT_EQ(bigs, kPerThread);
  EXPECT_EQ(smalls, kPerThread);
}

struct ParseCase {
  const char* name;
  Bytes payload;
  std::string want_error;
  std::string want_id;
  Bytes want_data;
};

class ParseDataFrameTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseDataFrameTest, Parses) {
  const ParseCase& c = GetParam();
  auto owner = std::make_shared<Bytes>(c.payload);
  SharedBytes payload(std::shared_ptr<const std::uint8_t[]>(owner, owner->data()), *owner);
  auto df = ParseDataFrame(payload);
  if (!c.want_error.empty()) {
    ASSERT_FALSE(df.has_value());
    EXPECT_EQ(df.error().text(), c.want_error);
    return;
  }
  ASSERT_TRUE(df.has_value()) << df.error().text();
  EXPECT_EQ(df->connection_id, c.want_id);
  EXPECT_EQ(Bytes(df->data.span().begin(), df->data.span().end()), c.want_data);
  if (!df->data.empty()) {
    EXPECT_EQ(df->data.data(), owner->data() + 2 + c.want_id.size());
  }
}

Bytes LongId(std::size_t tail) {
  Bytes b = {0xff, 0xff};
  b.insert(b.end(), 65535, 'z');
  for (std::size_t i = 0; i < tail; ++i) b.push_back(static_cast<std::uint8_t>(i + 1));
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDataFrameTest,
    testing::Values(ParseCase{"empty_id_empty_data", B({0, 0}), "", "", {}},
                    ParseCase{"id_and_data", B({0, 1, 'a', 'x', 'y'}), "", "a", B({'x', 'y'})},
                    ParseCase{"empty", {}, "data frame too short"},
                    ParseCase{"one_byte", B({0}), "data frame too short"},
                    ParseCase{"id_past_end", B({0, 5, 'a', 'b'}),
                              "data frame connectionId length exceeds payload"},
                    ParseCase{"longest_id", LongId(0), "", std::string(65535, 'z'), {}},
                    ParseCase{"longest_id_with_data", LongId(3), "", std::string(65535, 'z'),
                              B({1, 2, 3})}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------ limits on host frames

Bytes Frame(std::uint8_t type, std::size_t payload_size) {
  Bytes f(payload_size + 5, 0x80);  // a payload of empty MessagePack maps
  const std::uint32_t len = static_cast<std::uint32_t>(payload_size + 1);
  f[0] = static_cast<std::uint8_t>(len >> 24);
  f[1] = static_cast<std::uint8_t>(len >> 16);
  f[2] = static_cast<std::uint8_t>(len >> 8);
  f[3] = static_cast<std::uint8_t>(len);
  f[4] = type;
  return f;
}

// Each case sends one frame and then a PING: the reader keeps the stream in
// step whatever it did with the first payload.
TEST(ReadFrame, HostPayloadLimitsPerType) {
  struct Case {
    const char* name;
    FrameType type;
    std::size_t size;
    std::string refused;  // empty: accepted
    bool kept;            // the payload is handed on
  } cases[] = {
      {"config at the limit", FrameType::kConfig, kMaxControlPayload, "", true},
      {"config over the limit", FrameType::kConfig, kMaxControlPayload + 1,
       "CONFIG payload of 1048577 bytes exceeds the limit of 1048576 bytes", false},
      {"signal over the limit", FrameType::kSignalOut, 16 << 20,
       "SIGNAL_OUT payload of 16777216 bytes exceeds the limit of 1048576 bytes", false},
      {"wt start over the limit", FrameType::kWtStart, kMaxControlPayload + 1,
       "WT_START payload of 1048577 bytes exceeds the limit of 1048576 bytes", false},
      {"auth at the limit", FrameType::kAuth, kMaxAuthPayload, "", true},
      {"auth over the limit", FrameType::kAuth, kMaxAuthPayload + 1,
       "AUTH payload of 65537 bytes exceeds the limit of 65536 bytes", false},
      {"long ping is dropped unread", FrameType::kPing, 2 << 20, "", false},
      {"short ping is kept", FrameType::kPing, 100, "", true},
      {"largest data", FrameType::kData, kMaxFrameLength - 1, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair p;
    std::thread writer([&] {
      Bytes stream = Frame(static_cast<std::uint8_t>(c.type), c.size);
      Bytes ping = Frame(7, 0);
      stream.insert(stream.end(), ping.begin(), ping.end());
      FrameWriter w(p.a.get());
      EXPECT_TRUE(w.WriteEncoded(stream));
    });
    FrameReader reader(p.b.get(), &HostPayloadRules());
    auto f = reader.ReadFrame();
    auto next = reader.ReadFrame();
    writer.join();
    ASSERT_TRUE(f.has_value()) << f.error().text();
    EXPECT_EQ(f->type, static_cast<std::uint8_t>(c.type));
    EXPECT_EQ(f->refused ? f->refused->text() : "", c.refused);
    EXPECT_EQ(f->payload.size(), c.kept ? c.size : 0);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->type, 7);
  }
}

TEST(ReadFrame, StreamEndingInsideASkippedPayload) {
  SocketPair p;
  const Bytes whole = Frame(static_cast<std::uint8_t>(FrameType::kConfig), kMaxControlPayload + 10);
  const Bytes f(whole.begin(), whole.end() - 5);
  std::thread writer([&] {
    FrameWriter w(p.a.get());
    EXPECT_TRUE(w.WriteEncoded(f));
    p.a.reset();
  });
  FrameReader reader(p.b.get(), &HostPayloadRules());
  auto got = reader.ReadFrame();
  writer.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "reading frame body (1048587 bytes): unexpected EOF");
}

#if !defined(__SANITIZE_ADDRESS__)
std::size_t VmSizeBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}

// Reads the largest DATA frame's head with the address space capped just
// above what the process uses; 0 when the read failed as it should.
int ReadWithoutMemoryForTheBody() {
  SocketPair p;
  p.Send(B({0x01, 0x01, 0x00, 0x02, 0x05}));
  const rlim_t limit = VmSizeBytes() + (4 << 20);
  const rlimit lim{limit, limit};
  if (::setrlimit(RLIMIT_AS, &lim) != 0) return 2;
  FrameReader reader(p.b.get(), &HostPayloadRules());
  auto f = reader.ReadFrame();
  return !f && f.error().text() == "reading frame body (16842754 bytes): out of memory" ? 0 : 1;
}
#endif

// With no memory left for a frame's buffer the read fails like any other:
// the session then ends normally instead of the process.
TEST(ReadFrameDeathTest, NoMemoryForTheBufferIsAReadError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit does not combine with the sanitizer's shadow memory";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(ReadWithoutMemoryForTheBody()), testing::ExitedWithCode(0), "");
#endif
}

// ------------------------------------------------------- write deadline

// A host that reads nothing: a write already waiting gives up once the
// deadline passes, and so does every later one.
TEST(WriteFrame, DeadlineEndsAWaitingWrite) {
  SocketPair p;
  FrameWriter w(p.a.get());
  const Bytes big(8 << 20, 1);
  auto first = std::async(std::launch::async, [&] { return w.WriteFrame(1, big); });
  ASSERT_EQ(first.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  w.SetDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Status st = first.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().code(), ErrorCode::kTimeout);
  EXPECT_EQ(st.error().text(), "write: the host took no data before the deadline");
  EXPECT_FALSE(w.WriteFrame(1, big).has_value());
}

TEST(WriteFrame, DeadlineLeavesAReadingHostAlone) {
  SocketPair p;
  FrameWriter w(p.a.get());
  w.SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  const Bytes big(4 << 20, 2);
  std::thread writer([&] { EXPECT_TRUE(w.WriteFrame(3, big).has_value()); });
  FrameReader reader(p.b.get());
  auto f = reader.ReadFrame();
  writer.join();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->payload.size(), big.size());
}

// ------------------------------------------------------- writes without waiting

// Frames of several sizes with their index in the first payload bytes.
EncodedFrame NumberedFrame(int i, std::size_t size) {
  Bytes payload(size, static_cast<std::uint8_t>(i * 7));
  payload[0] = static_cast<std::uint8_t>(i >> 8);
  payload[1] = static_cast<std::uint8_t>(i);
  auto frame = EncodeFrame(9, payload);
  EXPECT_TRUE(frame.has_value());
  return std::move(*frame);
}
Bytes Numbered(int i, std::size_t size) {
  const EncodedFrame frame = NumberedFrame(i, size);
  return Bytes(frame.span().begin(), frame.span().end());
}

void ExpectNumberedFrames(int fd, int count, std::size_t (*size_of)(int)) {
  FrameReader reader(fd);
  for (int i = 0; i < count; ++i) {
    auto f = reader.ReadFrame();
    ASSERT_TRUE(f.has_value()) << i;
    ASSERT_EQ(f->type, 9) << i;
    ASSERT_EQ(f->payload.size(), size_of(i)) << i;
    EXPECT_EQ((f->payload.data()[0] << 8) | f->payload.data()[1], i & 0xffff);
  }
}

TEST(WriteFrame, GatheredFramesKeepTheirBoundariesThroughPartialWrites) {
  SocketPair p;
  int small = 4096;
  ASSERT_EQ(::setsockopt(p.a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  FrameWriter w(p.a.get());
  constexpr int kFrames = 300;
  auto size_of = [](int i) -> std::size_t { return 2 + (i * 7919) % 70000; };
  std::thread writer([&] {
    std::vector<Bytes> frames;
    for (int i = 0; i < kFrames; ++i) frames.push_back(Numbered(i, size_of(i)));
    for (int first = 0; first < kFrames; first += 37) {
      std::vector<std::span<const std::uint8_t>> batch;
      for (int i = first; i < std::min(first + 37, kFrames); ++i) {
        batch.push_back(frames[i]);
        batch.push_back({});  // empty pieces are skipped
      }
      ASSERT_TRUE(w.WriteEncoded(batch).has_value());
    }
  });
  ExpectNumberedFrames(p.b.get(), kFrames, +size_of);
  writer.join();
}

// A frame the socket takes only in part is finished before any other
// writer's frame, whoever writes next.
TEST(WriteFrame, TryWriteNowLeavesItsRestAheadOfEveryLaterFrame) {
  SocketPair p;
  int small = 4096;
  ASSERT_EQ(::setsockopt(p.a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  FrameWriter w(p.a.get());
  auto size_of = [](int) -> std::size_t { return 3000; };
  int tried = 0;
  FrameWriter::Attempt last = FrameWriter::Attempt::kWritten;
  while (last == FrameWriter::Attempt::kWritten) {
    auto frame = NumberedFrame(tried, size_of(tried));
    auto a = w.TryWriteNow(frame);
    ASSERT_TRUE(a.has_value());
    last = *a;
    if (last != FrameWriter::Attempt::kBusy) ++tried;
    ASSERT_LT(tried, 1000) << "the socket never filled";
  }
  // The socket is full now: nothing more goes out without waiting.
  auto refused = NumberedFrame(tried, size_of(tried));
  ASSERT_EQ(*w.TryWriteNow(refused), FrameWriter::Attempt::kBusy);
  std::thread later([&] { ASSERT_TRUE(w.WriteEncoded(Numbered(tried, size_of(tried)))); });
  ExpectNumberedFrames(p.b.get(), tried + 1, +size_of);
  later.join();
}

TEST(WriteFrame, FlushWritesWhatTryWriteNowLeft) {
  SocketPair p;
  int small = 4096;
  ASSERT_EQ(::setsockopt(p.a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  FrameWriter w(p.a.get());
  auto size_of = [](int) -> std::size_t { return 5000; };
  int tried = 0;
  for (;;) {
    auto frame = NumberedFrame(tried, size_of(tried));
    auto a = w.TryWriteNow(frame);
    ASSERT_TRUE(a.has_value());
    if (*a == FrameWriter::Attempt::kBusy) break;
    ++tried;
    if (*a == FrameWriter::Attempt::kStarted) break;
  }
  std::thread flusher([&] { ASSERT_TRUE(w.Flush()); });
  ExpectNumberedFrames(p.b.get(), tried, +size_of);
  flusher.join();
}

}  // namespace
}  // namespace lunvo
