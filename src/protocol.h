// The frame codec of the control channel.
//
// On the wire a frame is a 4-byte big-endian length L (1 + payload size), a
// type byte and L - 1 payload bytes. DATA payloads are a 16-bit big-endian
// identifier length, the identifier and the message bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "error.h"

namespace lunvo {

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
};

// Reads frames from a connected stream socket. Only one thread uses it. It
// does no buffering of its own: each frame costs two reads of known size.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}
  Result<Frame> ReadFrame();

 private:
  int fd_;
};

// Writes whole frames to a connection from any number of threads. Its lock
// is the innermost lock of the program and is held across the write, so a
// host that stops reading holds up every sender.
class FrameWriter {
 public:
  explicit FrameWriter(int fd) : fd_(fd) {}
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  Status WriteFrame(std::uint8_t type, std::span<const std::uint8_t> payload);
  Status WriteFrame(FrameType type, std::span<const std::uint8_t> payload) {
    return WriteFrame(static_cast<std::uint8_t>(type), payload);
  }
  // Builds the DATA frame directly, so the data is copied once, straight
  // into the outgoing buffer. Fails without writing for an identifier longer
  // than kMaxConnectionIdLength.
  Status WriteDataFrame(std::string_view connection_id, std::span<const std::uint8_t> data);

 private:
  Status WriteLocked(std::span<const std::uint8_t> buf);

  int fd_;
  std::mutex mu_;
};

struct DataFrame {
  std::string connection_id;
  SharedBytes data;  // a view into the frame's buffer, not a copy
};

Result<DataFrame> ParseDataFrame(const SharedBytes& payload);

inline std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace lunvo
