#include "address_class.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace lunvo {
namespace {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An address reduced to the bytes the classification looks at.
struct IpBytes {
  bool v4 = false;
  std::array<std::uint8_t, 16> b{};  // the first 4 bytes for IPv4
};

// Parses an IPv4 dotted-quad or an IPv6 text form (RFC 4291 section 2.2)
// with the C library's parser. An IPv4-mapped IPv6 address (RFC 4291
// section 2.5.5.2) is returned as the IPv4 address it carries.
std::optional<IpBytes> ParseIp(const std::string& text) {
  // inet_pton reads a C string: an embedded NUL would cut the text short
  // and let "1.2.3.4\0junk" pass as an address.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  IpBytes ip;
  in_addr a4;
  if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    ip.v4 = true;
    std::memcpy(ip.b.data(), &a4, 4);
    return ip;
  }
  in6_addr a6;
  if (::inet_pton(AF_INET6, text.c_str(), &a6) != 1) return std::nullopt;
  std::memcpy(ip.b.data(), &a6, 16);
  static constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0,    0,
                                                                 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), ip.b.begin())) {
    ip.v4 = true;
    std::memmove(ip.b.data(), ip.b.data() + 12, 4);
    std::fill(ip.b.begin() + 4, ip.b.end(), 0);
  }
  return ip;
}

std::string_view ClassifyV4(const std::array<std::uint8_t, 16>& b) {
  if (b[0] == 100 && b[1] >= 64 && b[1] <= 127) return "cgnat-v4";  // RFC 6598
  if (b[0] == 127) return "loopback-v4";
  if (b[0] == 169 && b[1] == 254) return "link-local-v4";  // RFC 3927
  if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168)) {
    return "lan-v4";  // RFC 1918
  }
  return "public-v4";
}

std::string_view ClassifyV6(const std::array<std::uint8_t, 16>& b) {
  static constexpr std::array<std::uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
  if (b == kLoopback) return "loopback-v6";
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return "link-local-v6";  // fe80::/10
  if ((b[0] & 0xfe) == 0xfc) return "lan-v6";                         // fc00::/7, RFC 4193
  return "public-v6";
}

}  // namespace

std::string_view addressClass(std::string_view address) {
  std::string text = AsciiLower(address);
  std::size_t first = text.find_first_not_of("[]");
  if (first == std::string::npos) {
    text.clear();
  } else {
    text = text.substr(first, text.find_last_not_of("[]") - first + 1);
  }
  // An IPv6 zone ("fe80::1%en0", RFC 4007 section 11) names an interface of
  // this host and says nothing about the address.
  if (std::size_t zone = text.find('%'); zone != std::string::npos) text.resize(zone);
  if (text.empty()) return "hidden";
  if (text.ends_with(".local")) return "mdns";
  std::optional<IpBytes> ip = ParseIp(text);
  if (!ip) return "unknown";
  return ip->v4 ? ClassifyV4(ip->b) : ClassifyV6(ip->b);
}

}  // namespace lunvo
