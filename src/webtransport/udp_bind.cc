#include "udp_bind.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <memory>

namespace lunvo::webtransport {
namespace {

// A numeric host (IPv4, or IPv6 with an optional zone) and port as a
// socket address; an empty host is every local address.
Result<addrinfo*> ResolveNumeric(const std::string& host, std::int64_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int rv = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rv != 0 && host.empty()) {
    hints.ai_family = AF_INET;  // a system without IPv6
    rv = ::getaddrinfo(nullptr, service.c_str(), &hints, &res);
  }
  if (rv != 0) return Fail(::gai_strerror(rv));
  return res;
}

std::string HostPort(const std::string& host, std::int64_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

bool IsIpLiteral(const std::string& host) {
  in6_addr buf;
  if (::inet_pton(AF_INET, host.c_str(), &buf) == 1) return true;
  const auto zone = host.find('%');
  if (zone == host.size() - 1) return false;
  return ::inet_pton(AF_INET6, host.substr(0, zone).c_str(), &buf) == 1;
}

Result<UniqueFd> BindUdp(const std::string& host, std::int64_t port) {
  const std::string what = "listen udp " + HostPort(host, port);
  if (port < 0 || port > 65535) return Fail(what + ": invalid port");
  auto res = ResolveNumeric(host, port);
  if (!res) return Fail(what + ": " + res.error().text());
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> ai(*res, ::freeaddrinfo);
  UniqueFd fd(::socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(Error::FromErrno(what + ": socket", errno));
  if (ai->ai_family == AF_INET6 && host.empty()) {
    int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
    return Fail(Error::FromErrno(what + ": bind", errno));
  }
  return fd;
}

Result<std::uint16_t> BoundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail(Error::FromErrno("getsockname", errno));
  }
  const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
  return ntohs(sa->sa_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port
                                         : reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
}

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // A whole, valid UTF-8 sequence of more than one byte is kept as it is.
    std::size_t len = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 1;
    if (c >= 0x80 && len > 1 && i + len <= s.size()) {
      bool ok = true;
      for (std::size_t k = 1; k < len; ++k) {
        ok = ok && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
      }
      if (ok) {
        out.append(s.substr(i, len));
        i += len;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace lunvo::webtransport
