#include "protocol.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "big_endian.h"
namespace lunvo::control {
namespace {

constexpr std::array<std::string_view, 17> kFrameTypeNames = {
    "",       "CONNECT",  "DISCONNECT", "SIGNAL_OUT", "SIGNAL_IN", "DATA",
    "STATUS", "PING",     "PONG",       "CONFIG",     "AUTH",      "AUTH_RESULT",
    "FLOW",   "WT_START", "WT_STATE",   "WT_SESSION", "WT_ADMIT",
};

// Reads exactly buf.size() bytes. A stream that ends before the first byte
// gives "EOF" (unless `started`: the unit began earlier), one that ends
// later "unexpected EOF".
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Waits until fd has something to read; false once the deadline has passed.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec ts{static_cast<time_t>(ns / 1'000'000'000),
                      static_cast<long>(ns % 1'000'000'000)};
    pollfd p{fd, POLLIN, 0};
    const int r = PollPrecise(&p, 1, &ts);
    if (r > 0) return true;  // readable, ended or failed: the read tells which
    if (r < 0 && errno != EINTR) return true;
  }
}

Status ReadFull(int fd, std::span<std::uint8_t> buf, bool started = false,
                const Deadline& deadline = std::nullopt, std::string_view timeout_text = {}) {
  std::size_t got = 0;
  while (got < buf.size()) {
    if (deadline && !WaitReadable(fd, *deadline)) {
      return Fail(Error(std::string(timeout_text), ErrorCode::kTimeout));
    }
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      return got == 0 && !started ? Fail("EOF", ErrorCode::kEof)
                                  : Fail("unexpected EOF", ErrorCode::kUnexpectedEof);
    }
    if (errno == EINTR) continue;
    return Fail(Error::FromErrno("read", errno));
  }
  return {};
}

Error BodyError(std::uint32_t len, Error cause) {
  return Error::Wrap("reading frame body (" + std::to_string(len) + " bytes)", std::move(cause));
}

std::string TypeLabel(std::uint8_t type) {
  if (std::string_view name = FrameTypeName(type); !name.empty()) return std::string(name);
  return "type " + std::to_string(type);
}

PayloadRules MakeHostPayloadRules() {
  PayloadRules rules;
  rules.fill(PayloadRule{0, false});
  rules[static_cast<std::uint8_t>(FrameType::kData)] = PayloadRule{};
  for (FrameType t : {FrameType::kConnect, FrameType::kDisconnect, FrameType::kSignalOut,
                      FrameType::kConfig, FrameType::kWtStart, FrameType::kWtAdmit}) {
    rules[static_cast<std::uint8_t>(t)] = PayloadRule{kMaxControlPayload, true};
  }
  rules[static_cast<std::uint8_t>(FrameType::kAuth)] = PayloadRule{kMaxAuthPayload, true};
  return rules;
}

PayloadRules MakePreAuthPayloadRules() {
  PayloadRules rules;
  rules.fill(PayloadRule{kMaxAuthPayload, true, false});
  return rules;
}

Result<EncodedFrame> Allocate(std::size_t size) {
  try {
    return EncodedFrame{std::make_unique_for_overwrite<std::uint8_t[]>(size), size};
  } catch (const std::bad_alloc&) {
    return Fail("out of memory for a frame of " + std::to_string(size) + " bytes");
  }
}

}  // namespace

std::string_view FrameTypeName(std::uint8_t type) {
  return type < kFrameTypeNames.size() ? kFrameTypeNames[type] : std::string_view();
}

Status CheckConnectionId(std::string_view connection_id) {
  if (connection_id.size() > kMaxConnectionIdLength) {
    return Fail("connection id of " + std::to_string(connection_id.size()) +
                " bytes is longer than " + std::to_string(kMaxConnectionIdLength) + " bytes");
  }
  return {};
}

const PayloadRules& HostPayloadRules() {
  static const PayloadRules rules = MakeHostPayloadRules();
  return rules;
}

const PayloadRules& PreAuthPayloadRules() {
  static const PayloadRules rules = MakePreAuthPayloadRules();
  return rules;
}

void FrameReader::SetDeadline(std::chrono::steady_clock::time_point deadline, std::string why) {
  deadline_ = deadline;
  deadline_text_ = std::move(why);
}

Status FrameReader::Read(std::span<std::uint8_t> buf, bool started) {
  return ReadFull(fd_, buf, started, deadline_, deadline_text_);
}

// Reads and drops n bytes, holding at most one small buffer.
Status FrameReader::Skip(std::size_t n) {
  std::array<std::uint8_t, 16384> buf;
  while (n > 0) {
    const std::size_t chunk = std::min(n, buf.size());
    if (auto st = Read({buf.data(), chunk}, true); !st) return st;
    n -= chunk;
  }
  return {};
}

Result<Frame> FrameReader::ReadFrame() {
  std::array<std::uint8_t, 4> head{};
  if (auto st = Read(head); !st) {
    return Fail(Error::Wrap("reading frame length", std::move(st.error())));
  }
  const std::uint32_t len = ReadBigEndian32(head);
  if (len == 0) return Fail("empty frame");
  if (len > kMaxFrameLength) {
    return Fail("frame of " + std::to_string(len) + " bytes exceeds the limit of " +
                std::to_string(kMaxFrameLength) + " bytes");
  }
  if (rules_ && len > kSmallFrame) return ReadRuledBody(len);
  return ReadBody(len);
}

// One allocation per frame; the payload is a view into it. A failed
// allocation is an error of this frame's read like any other.
Result<Frame> FrameReader::ReadBody(std::uint32_t len) {
  std::shared_ptr<std::uint8_t[]> buf;
  try {
    buf = std::make_shared_for_overwrite<std::uint8_t[]>(len);
  } catch (const std::bad_alloc&) {
    return Fail(BodyError(len, Error("out of memory")));
  }
  if (auto st = Read({buf.get(), len}); !st) return Fail(BodyError(len, st.error()));
  Frame f;
  f.type = buf[0];
  std::span<const std::uint8_t> payload(buf.get() + 1, len - 1);
  f.payload = SharedBytes(std::move(buf), payload);
  return f;
}

// The type byte first, so that a payload over its type's limit is skipped
// without ever being stored.
Result<Frame> FrameReader::ReadRuledBody(std::uint32_t len) {
  std::uint8_t type = 0;
  if (auto st = Read({&type, 1}); !st) return Fail(BodyError(len, st.error()));
  const PayloadRule& rule = (*rules_)[type];
  const std::uint32_t size = len - 1;
  if (size > rule.limit) {
    if (rule.drain) {
      if (auto st = Skip(size); !st) return Fail(BodyError(len, st.error()));
    }
    Frame f;
    f.type = type;
    if (rule.refuse) {
      f.refused = Error(TypeLabel(type) + " payload of " + std::to_string(size) +
                        " bytes exceeds the limit of " + std::to_string(rule.limit) + " bytes");
    }
    return f;
  }
  std::shared_ptr<std::uint8_t[]> buf;
  try {
    buf = std::make_shared_for_overwrite<std::uint8_t[]>(len);
  } catch (const std::bad_alloc&) {
    return Fail(BodyError(len, Error("out of memory")));
  }
  buf[0] = type;
  if (auto st = Read({buf.get() + 1, size}, true); !st) {
    return Fail(BodyError(len, st.error()));
  }
  Frame f;
  f.type = type;
  std::span<const std::uint8_t> payload(buf.get() + 1, size);
  f.payload = SharedBytes(std::move(buf), payload);
  return f;
}

Result<EncodedFrame> EncodeFrame(std::uint8_t type, std::span<const std::uint8_t> payload) {
  if (payload.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return Fail("payload of " + std::to_string(payload.size()) + " bytes does not fit a frame");
  }
  auto frame = Allocate(payload.size() + 5);
  if (!frame) return frame;
  std::uint8_t* p = frame->bytes.get();
  PutBigEndian32(p, static_cast<std::uint32_t>(payload.size() + 1));
  p[4] = type;
  if (!payload.empty()) std::memcpy(p + 5, payload.data(), payload.size());
  return frame;
}

Result<EncodedFrame> MakeDataFrame(std::string_view connection_id, std::size_t data_size) {
  if (auto st = CheckConnectionId(connection_id); !st) return Fail(st.error());
  const std::size_t n = connection_id.size();
  if (data_size > std::numeric_limits<std::uint32_t>::max() - 3 - n) {
    return Fail("data of " + std::to_string(data_size) + " bytes does not fit a frame");
  }
  auto frame = Allocate(n + data_size + 7);
  if (!frame) return frame;
  std::uint8_t* p = frame->bytes.get();
  PutBigEndian32(p, static_cast<std::uint32_t>(n + data_size + 3));
  p[4] = static_cast<std::uint8_t>(FrameType::kData);
  PutBigEndian16(p + 5, static_cast<std::uint16_t>(n));
  if (n > 0) std::memcpy(p + 7, connection_id.data(), n);
  return frame;
}

Result<EncodedFrame> EncodeDataFrame(std::string_view connection_id,
                                     std::span<const std::uint8_t> data) {
  auto frame = MakeDataFrame(connection_id, data.size());
  if (!frame) return frame;
  if (!data.empty())
    std::memcpy(frame->DataOfDataFrame(data.size()).data(), data.data(), data.size());
  return frame;
}

FrameWriter::FrameWriter(int fd) : fd_(fd), wake_(WakeEvent::Create().value_or(WakeEvent{})) {}

// The frame is built before the lock is taken; only the write holds it.
Status FrameWriter::WriteFrame(std::uint8_t type, std::span<const std::uint8_t> payload) {
  auto frame = EncodeFrame(type, payload);
  if (!frame) return Fail(frame.error());
  return WriteEncoded(frame->span());
}

Status FrameWriter::WriteEncoded(std::span<const std::uint8_t> frame) {
  std::lock_guard lock(mu_);
  const std::span<const std::uint8_t> one[] = {frame};
  return WriteLocked(one);
}

Status FrameWriter::WriteEncoded(std::span<const std::span<const std::uint8_t>> frames) {
  std::lock_guard lock(mu_);
  return WriteLocked(frames);
}

Status FrameWriter::Flush() {
  std::lock_guard lock(mu_);
  return WriteLocked({});
}

Result<FrameWriter::Attempt> FrameWriter::TryWriteNow(EncodedFrame& frame) {
  std::unique_lock lock(mu_, std::try_to_lock);
  // A descriptor that is not a socket may block in write: never tried here.
  if (!lock.owns_lock() || tail_.size != 0 || !use_send_) return Attempt::kBusy;
  ssize_t n;
  do {
    n = ::send(fd_, frame.bytes.get(), frame.size, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTSOCK) return Attempt::kBusy;
    return Fail(Error::FromErrno("write", errno));
  }
  const auto sent = static_cast<std::size_t>(n);
  if (sent == frame.size) return Attempt::kWritten;
  tail_ = std::move(frame);
  tail_sent_ = sent;
  frame = {};
  return Attempt::kStarted;
}

void FrameWriter::SetDeadline(std::chrono::steady_clock::time_point deadline) {
  deadline_.store(deadline.time_since_epoch().count());
  if (wake_.valid()) wake_.Signal();
}

Status FrameWriter::WriteLocked(std::span<const std::span<const std::uint8_t>> bufs) {
  if (tail_.size != 0) {
    const EncodedFrame tail = std::exchange(tail_, {});
    const std::span<const std::uint8_t> rest[] = {tail.span().subspan(tail_sent_)};
    if (auto st = WriteAllLocked(rest); !st) return st;
  }
  return WriteAllLocked(bufs);
}

// Writes without blocking in the kernel, waiting in poll instead, so that a
// deadline set meanwhile takes effect on a write that is already waiting.
// Several buffers go out in one sendmsg as far as the socket takes them.
Status FrameWriter::WriteAllLocked(std::span<const std::span<const std::uint8_t>> bufs) {
  constexpr std::size_t kMaxIov = 64;
  std::size_t first = 0;   // the buffer being written
  std::size_t offset = 0;  // bytes of it already written
  while (first < bufs.size()) {
    iovec iov[kMaxIov];
    std::size_t count = 0;
    for (std::size_t i = first; i < bufs.size() && count < kMaxIov; ++i) {
      const std::size_t skip = i == first ? offset : 0;
      if (bufs[i].size() == skip) continue;
      iov[count++] = {const_cast<std::uint8_t*>(bufs[i].data()) + skip, bufs[i].size() - skip};
    }
    if (count == 0) break;
    // MSG_NOSIGNAL: a peer that went away gives EPIPE, never SIGPIPE.
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t n = use_send_ ? ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT)
                          : ::writev(fd_, iov, static_cast<int>(count));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOTSOCK && use_send_) {
        use_send_ = false;
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto st = WaitWritable(); !st) return st;
        continue;
      }
      return Fail(Error::FromErrno("write", errno));
    }
    auto left = static_cast<std::size_t>(n);
    while (first < bufs.size() && left >= bufs[first].size() - offset) {
      left -= bufs[first].size() - offset;
      offset = 0;
      ++first;
    }
    offset += left;
  }
  return {};
}

Status FrameWriter::WaitWritable() {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    const Clock::rep deadline = deadline_.load();
    // The wake-up is watched under a deadline too: a later SetDeadline may
    // bring it closer.
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_.fd(), POLLIN, 0}};
    const nfds_t count = wake_.valid() ? 2 : 1;
    int timeout_ms = -1;
    if (deadline != kNoDeadline) {
      const auto left = Clock::time_point(Clock::duration(deadline)) - Clock::now();
      if (left <= Clock::duration::zero()) {
        return Fail(Error("write: the host took no data before the deadline", ErrorCode::kTimeout));
      }
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    const int r = ::poll(fds, count, timeout_ms);
    if (r < 0 && errno != EINTR) return Fail(Error::FromErrno("poll", errno));
    if (r > 0 && fds[0].revents != 0) return {};  // writable, or an error the write reports
    if (r > 0 && count == 2 && fds[1].revents != 0) {
      wake_.Clear();  // the new deadline is read above
    }
  }
}

Result<DataFrame> ParseDataFrame(const SharedBytes& payload) {
  if (payload.size() < 2) return Fail("data frame too short");
  const std::size_t n = ReadBigEndian16(payload.data());
  if (payload.size() < n + 2) return Fail("data frame connectionId length exceeds payload");
  DataFrame df;
  df.connection_id.assign(payload.str().substr(2, n));
  df.data = payload.subspan(2 + n);
  return df;
}

}  // namespace lunvo::control
