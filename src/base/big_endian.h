// Fixed-size integers in network byte order (big-endian), read and written
// byte by byte: the control channel's frame and identifier lengths, the
// 4-byte message lengths on WebTransport streams, DNS fields. Nothing here
// depends on the host's own byte order or on alignment.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace lunvo {

constexpr std::uint16_t ReadBigEndian16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((std::uint16_t{p[0]} << 8) | p[1]);
}

constexpr std::uint32_t ReadBigEndian32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

constexpr std::uint32_t ReadBigEndian32(std::span<const std::uint8_t, 4> b) {
  return ReadBigEndian32(b.data());
}

constexpr void PutBigEndian16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

constexpr void PutBigEndian32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

constexpr std::array<std::uint8_t, 4> BigEndian32(std::uint32_t v) {
  std::array<std::uint8_t, 4> out{};
  PutBigEndian32(out.data(), v);
  return out;
}

}  // namespace lunvo
