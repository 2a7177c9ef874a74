// The frame codec of the control channel.
//
// On the wire a frame is a 4-byte big-endian length L (1 + payload size), a
// type byte and L - 1 payload bytes. DATA payloads are a 16-bit big-endian
// identifier length, the identifier and the message bytes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform_io.h"

namespace lunvo::control {

// Frame types; the numbers are the wire values.
enum class FrameType : std::uint8_t {
  kConnect = 1,
  kDisconnect = 2,
  kSignalOut = 3,
  kSignalIn = 4,
  kData = 5,
  kStatus = 6,
  kPing = 7,
  kPong = 8,
  kConfig = 9,
  kAuth = 10,
  kAuthResult = 11,
  kFlow = 12,
  kWtStart = 13,
  kWtState = 14,
  kWtSession = 15,
  kWtAdmit = 16,
};

// "CONNECT", "WT_ADMIT", ...; empty for numbers outside 1..16.
std::string_view FrameTypeName(std::uint8_t type);

// A connection identifier must fit the 16-bit length field of DATA.
inline constexpr std::size_t kMaxConnectionIdLength = 65535;
// Fails for an identifier that does not fit the id length field of DATA.
Status CheckConnectionId(std::string_view connection_id);

// Identifiers with this prefix name WebTransport sessions; the host cannot
// choose them for peer connections.
inline constexpr std::string_view kWebTransportPrefix = "wt:";
inline bool IsWebTransportId(std::string_view connection_id) {
  return connection_id.starts_with(kWebTransportPrefix);
}

// The largest message a peer accepts.
inline constexpr std::size_t kMaxMessageSize = 16 * 1024 * 1024;
// The longest frame the reader accepts: the largest legal DATA frame (type
// byte, id length, longest identifier, largest message). Anything longer is
// refused before a byte of it is allocated.
inline constexpr std::uint32_t kMaxFrameLength = 1 + 2 + kMaxConnectionIdLength + kMaxMessageSize;

// Bytes that keep the buffer they point into alive, so a payload (or the
// data part of a DATA frame) may be kept after later frames have been read.
class SharedBytes {
 public:
  SharedBytes() = default;
  SharedBytes(std::shared_ptr<const std::uint8_t[]> owner, std::span<const std::uint8_t> view)
      : owner_(std::move(owner)), view_(view) {}

  std::span<const std::uint8_t> span() const { return view_; }
  const std::uint8_t* data() const { return view_.data(); }
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  std::string_view str() const {
    return {reinterpret_cast<const char*>(view_.data()), view_.size()};
  }
  // A view of part of these bytes sharing the same buffer.
  SharedBytes subspan(std::size_t offset) const { return {owner_, view_.subspan(offset)}; }

 private:
  std::shared_ptr<const std::uint8_t[]> owner_;
  std::span<const std::uint8_t> view_;
};

struct Frame {
  std::uint8_t type = 0;
  SharedBytes payload;
  // Set when the reader refused the payload as too long for its type; the
  // payload is then empty and this is the reason, to be reported like a
  // payload that does not decode.
  std::optional<Error> refused;
};

// How a reader treats the payload of one frame type: `limit` is the longest
// payload it keeps; a longer one is skipped without being stored, and the
// frame is then either refused (`refuse`) or handed on with an empty payload
// (for types whose payload nobody looks at).
struct PayloadRule {
  std::uint32_t limit = kMaxFrameLength - 1;
  bool refuse = true;
  // False: a refused payload is not even read past; the reader's stream
  // is then unusable and the caller must end it (a client that has not
  // proved itself gets no further bytes read).
  bool drain = true;
};
using PayloadRules = std::array<PayloadRule, 256>;

// The longest payloads taken from the host: DATA up to the frame limit, the
// control records (CONNECT, DISCONNECT, SIGNAL_OUT, CONFIG, WT_START,
// WT_ADMIT) up to kMaxControlPayload, AUTH up to kMaxAuthPayload; every
// other type (PING, and the types the sidecar does not handle) has its
// payload dropped unread.
inline constexpr std::uint32_t kMaxControlPayload = 1024 * 1024;
inline constexpr std::uint32_t kMaxAuthPayload = 64 * 1024;
const PayloadRules& HostPayloadRules();
// Before authentication: every payload longer than the largest AUTH payload
// is refused unread, whatever its type.
const PayloadRules& PreAuthPayloadRules();

// Reads frames from a connected stream socket. Only one thread uses it. It
// does no buffering of its own: each frame costs two reads of known size,
// or three when per-type rules apply and the frame is longer than
// kSmallFrame (the type byte is read first, so that a payload over its
// type's limit is never allocated).
class FrameReader {
 public:
  static constexpr std::uint32_t kSmallFrame = 4096;

  // Without rules every payload up to the frame limit is kept.
  explicit FrameReader(int fd, const PayloadRules* rules = nullptr) : fd_(fd), rules_(rules) {}
  Result<Frame> ReadFrame();

  // Every read from now on fails with a kTimeout error, whose text is
  // `why`, once `deadline` has passed with bytes still to come.
  void SetDeadline(std::chrono::steady_clock::time_point deadline, std::string why);

 private:
  Result<Frame> ReadBody(std::uint32_t len);
  Result<Frame> ReadRuledBody(std::uint32_t len);
  Status Read(std::span<std::uint8_t> buf, bool started = false);
  Status Skip(std::size_t n);

  int fd_;
  const PayloadRules* rules_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::string deadline_text_;
};

// One frame in its wire form, ready to be written.
struct EncodedFrame {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t size = 0;
  std::span<const std::uint8_t> span() const { return {bytes.get(), size}; }
  // The last data_size bytes: where a DATA frame's data goes.
  std::span<std::uint8_t> DataOfDataFrame(std::size_t data_size) {
    return {bytes.get() + size - data_size, data_size};
  }
};

// Builds a frame in one allocation. Fails for a payload too long for the
// length field, and when memory runs out.
Result<EncodedFrame> EncodeFrame(std::uint8_t type, std::span<const std::uint8_t> payload);
// Builds a DATA frame, copying the data once, straight into the frame.
// Fails for an identifier longer than kMaxConnectionIdLength.
Result<EncodedFrame> EncodeDataFrame(std::string_view connection_id,
                                     std::span<const std::uint8_t> data);
// A DATA frame with everything but its data written: the caller fills in
// DataOfDataFrame(data_size), so data read from elsewhere lands in the frame
// without a further copy. Fails as EncodeDataFrame does.
Result<EncodedFrame> MakeDataFrame(std::string_view connection_id, std::size_t data_size);

// Writes whole frames to a connection from any number of threads. Its lock
// is the innermost lock of the program and is held across the write, so a
// host that stops reading holds up every sender, until the writer is given
// a deadline (at the end of a client session): from then on a write gives
// up when the host has not taken the bytes by that time.
class FrameWriter {
 public:
  explicit FrameWriter(int fd);
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  Status WriteFrame(std::uint8_t type, std::span<const std::uint8_t> payload);
  Status WriteFrame(FrameType type, std::span<const std::uint8_t> payload) {
    return WriteFrame(static_cast<std::uint8_t>(type), payload);
  }
  // Writes a frame made by EncodeFrame or EncodeDataFrame.
  Status WriteEncoded(std::span<const std::uint8_t> frame);
  // Writes several whole frames, in order, with as few system calls as the
  // socket allows.
  Status WriteEncoded(std::span<const std::span<const std::uint8_t>> frames);

  // Writes a frame now if that needs no waiting: the writer is free and the
  // socket takes at least its first byte at once. kBusy: nothing was written
  // and the frame is left to the caller. kStarted: the socket took only part
  // of it; the writer takes the frame (leaving `frame` empty) and writes its
  // rest before anything else, and someone must call Flush (or write) to get
  // it out.
  enum class Attempt { kWritten, kBusy, kStarted };
  Result<Attempt> TryWriteNow(EncodedFrame& frame);
  // Writes what a TryWriteNow left over, waiting as a write does.
  Status Flush();

  // Every write from now on, and one already waiting for the host, fails
  // with a kTimeout error once `deadline` has passed with bytes left over.
  void SetDeadline(std::chrono::steady_clock::time_point deadline);

 private:
  // Writes the rest of an earlier frame first, then the buffers.
  Status WriteLocked(std::span<const std::span<const std::uint8_t>> bufs);
  Status WriteAllLocked(std::span<const std::span<const std::uint8_t>> bufs);
  Status WaitWritable();

  static constexpr std::chrono::steady_clock::rep kNoDeadline =
      std::chrono::steady_clock::duration::max().count();

  int fd_;
  std::mutex mu_;
  bool use_send_ = true;  // under mu_; false once the descriptor proved not a socket
  // Under mu_: a frame TryWriteNow wrote only in part, and how much of it.
  EncodedFrame tail_;
  std::size_t tail_sent_ = 0;
  WakeEvent wake_;        // what SetDeadline signals
  std::atomic<std::chrono::steady_clock::rep> deadline_{kNoDeadline};
};

struct DataFrame {
  std::string connection_id;
  SharedBytes data;  // a view into the frame's buffer, not a copy
};

Result<DataFrame> ParseDataFrame(const SharedBytes& payload);

inline std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace lunvo::control
