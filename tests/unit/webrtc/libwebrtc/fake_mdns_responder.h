// A multicast DNS responder for the tests' namespace, answering as a
// browser does: only A or AAAA questions for the names it holds, and only
// to the group 224.0.0.251:5353 (never by unicast), on the namespace's
// veth end "lvt0".
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lunvo::testing_rtc {

class FakeMdnsResponder {
 public:
  struct Name {
    std::string name;                   // answered when asked for, letter case ignored
    std::vector<std::uint8_t> address;  // 4 bytes: an A record; 16: AAAA
    int ignore_first = 0;          // queries for it left unanswered, as before a browser is ready
    std::string answer_name;       // the name the answer gives, if not `name`
    bool from_other_port = false;  // answer from a port other than 5353
  };

  explicit FakeMdnsResponder(std::vector<Name> names) : names_(std::move(names)) {
    fd_ = Socket(5353);
    other_fd_ = Socket(0);
    ip_mreqn group{};
    ::inet_pton(AF_INET, "224.0.0.251", &group.imr_multiaddr);
    group.imr_ifindex = static_cast<int>(::if_nametoindex("lvt0"));
    ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group);
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeMdnsResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::close(other_fd_);
  }

  // The names of the questions heard, in order.
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  static int Socket(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ip_mreqn out{};
    out.imr_ifindex = static_cast<int>(::if_nametoindex("lvt0"));
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
    timeval tick{0, 20000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    return fd;
  }

  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  void Run() {
    std::vector<std::uint8_t> buf(9000);
    while (!stop_) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 12 || (buf[2] & 0x80) != 0) continue;  // nothing, or a response
      const int questions = (buf[4] << 8) | buf[5];
      std::size_t at = 12;
      for (int q = 0; q < questions; ++q) {
        std::string name;
        while (at < static_cast<std::size_t>(n) && buf[at] != 0) {
          const std::size_t len = buf[at];
          if (!name.empty()) name += '.';
          name.append(reinterpret_cast<const char*>(&buf[at + 1]), len);
          at += 1 + len;
        }
        at += 1;
        const int type = (buf[at] << 8) | buf[at + 1];
        at += 4;
        {
          std::lock_guard lock(mu_);
          asked_.push_back(name);
        }
        for (auto& entry : names_) {
          if (Lower(entry.name) != Lower(name)) continue;
          if (type != (entry.address.size() == 4 ? 1 : 28)) continue;
          if (entry.ignore_first > 0) {
            --entry.ignore_first;
            continue;
          }
          Answer(entry, type);
        }
      }
    }
  }

  void Answer(const Name& entry, int type) {
    std::vector<std::uint8_t> m = {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    std::string name = entry.answer_name.empty() ? entry.name : entry.answer_name;
    std::size_t start = 0;
    while (start <= name.size()) {
      std::size_t dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      m.push_back(static_cast<std::uint8_t>(dot - start));
      m.insert(m.end(), name.begin() + static_cast<long>(start),
               name.begin() + static_cast<long>(dot));
      start = dot + 1;
    }
    m.push_back(0);
    const auto u16 = [&m](std::size_t v) {
      m.push_back(static_cast<std::uint8_t>(v >> 8));
      m.push_back(static_cast<std::uint8_t>(v & 0xff));
    };
    // Type, class IN with the cache-flush bit, TTL 120 s, data length.
    u16(static_cast<std::size_t>(type));
    u16(0x8001);
    u16(0);
    u16(120);
    u16(entry.address.size());
    m.insert(m.end(), entry.address.begin(), entry.address.end());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5353);
    ::inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    ::sendto(entry.from_other_port ? other_fd_ : fd_, m.data(), m.size(), 0,
             reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  std::vector<Name> names_;  // the responder thread's once it runs
  int fd_ = -1;
  int other_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> asked_;
  std::thread thread_;
};

}  // namespace lunvo::testing_rtc
