#include "protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace lunvo {
namespace {

constexpr std::array<std::string_view, 17> kFrameTypeNames = {
    "",       "CONNECT",  "DISCONNECT", "SIGNAL_OUT", "SIGNAL_IN", "DATA",
    "STATUS", "PING",     "PONG",       "CONFIG",     "AUTH",      "AUTH_RESULT",
    "FLOW",   "WT_START", "WT_STATE",   "WT_SESSION", "WT_ADMIT",
};

void PutU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Reads exactly buf.size() bytes. A stream that ends before the first byte
// gives "EOF", one that ends later "unexpected EOF".
Status ReadFull(int fd, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      return got == 0 ? Fail("EOF", ErrorCode::kEof)
                      : Fail("unexpected EOF", ErrorCode::kUnexpectedEof);
    }
    if (errno == EINTR) continue;
    return Fail(Error::FromErrno("read", errno));
  }
  return {};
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

Result<Frame> FrameReader::ReadFrame() {
  std::array<std::uint8_t, 4> head{};
  if (auto st = ReadFull(fd_, head); !st) {
    return Fail(Error::Wrap("reading frame length", std::move(st.error())));
  }
  const std::uint32_t len = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                            (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
  if (len == 0) return Fail("empty frame");
  if (len > kMaxFrameLength) {
    return Fail("frame of " + std::to_string(len) + " bytes exceeds the limit of " +
                std::to_string(kMaxFrameLength) + " bytes");
  }
  // One allocation per frame; the payload is a view into it.
  std::shared_ptr<std::uint8_t[]> buf = std::make_shared_for_overwrite<std::uint8_t[]>(len);
  if (auto st = ReadFull(fd_, {buf.get(), len}); !st) {
    return Fail(Error::Wrap("reading frame body (" + std::to_string(len) + " bytes)",
                            std::move(st.error())));
  }
  Frame f;
  f.type = buf[0];
  std::span<const std::uint8_t> payload(buf.get() + 1, len - 1);
  f.payload = SharedBytes(std::move(buf), payload);
  return f;
}

Status FrameWriter::WriteFrame(std::uint8_t type, std::span<const std::uint8_t> payload) {
  std::lock_guard lock(mu_);
  const std::size_t total = payload.size() + 5;
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(total);
  PutU32(buf.get(), static_cast<std::uint32_t>(payload.size() + 1));
  buf[4] = type;
  if (!payload.empty()) std::memcpy(buf.get() + 5, payload.data(), payload.size());
  return WriteLocked({buf.get(), total});
}

Status FrameWriter::WriteDataFrame(std::string_view connection_id,
                                   std::span<const std::uint8_t> data) {
  if (auto st = CheckConnectionId(connection_id); !st) return st;
  const std::size_t n = connection_id.size();
  std::lock_guard lock(mu_);
  const std::size_t total = n + data.size() + 7;
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(total);
  PutU32(buf.get(), static_cast<std::uint32_t>(n + data.size() + 3));
  buf[4] = static_cast<std::uint8_t>(FrameType::kData);
  buf[5] = static_cast<std::uint8_t>(n >> 8);
  buf[6] = static_cast<std::uint8_t>(n);
  if (n > 0) std::memcpy(buf.get() + 7, connection_id.data(), n);
  if (!data.empty()) std::memcpy(buf.get() + 7 + n, data.data(), data.size());
  return WriteLocked({buf.get(), total});
}

Status FrameWriter::WriteLocked(std::span<const std::uint8_t> buf) {
  bool use_send = true;
  while (!buf.empty()) {
    // MSG_NOSIGNAL: a peer that went away gives EPIPE, never SIGPIPE.
    ssize_t n = use_send ? ::send(fd_, buf.data(), buf.size(), MSG_NOSIGNAL)
                         : ::write(fd_, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOTSOCK && use_send) {
        use_send = false;
        continue;
      }
      return Fail(Error::FromErrno("write", errno));
    }
    buf = buf.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<DataFrame> ParseDataFrame(const SharedBytes& payload) {
  if (payload.size() < 2) return Fail("data frame too short");
  const std::size_t n = (std::size_t{payload.data()[0]} << 8) | payload.data()[1];
  if (payload.size() < n + 2) return Fail("data frame connectionId length exceeds payload");
  DataFrame df;
  df.connection_id.assign(payload.str().substr(2, n));
  df.data = payload.subspan(2 + n);
  return df;
}

}  // namespace lunvo
