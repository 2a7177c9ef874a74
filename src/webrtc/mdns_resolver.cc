#include "mdns_resolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "log.h"
#include "mdns_message.h"
#include "unique_fd.h"

namespace lunvo::webrtc {
namespace {

using namespace std::chrono_literals;

// The multicast DNS groups, RFC 6762 §3.
constexpr std::uint8_t kGroupV4[4] = {224, 0, 0, 251};
constexpr std::uint8_t kGroupV6[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};
// Interfaces asked on, of each family; a host with more is unusual.
constexpr std::size_t kMaxInterfaces = 16;
// Datagrams read per wake-up, so a flood cannot hold off the deadlines.
constexpr int kReadsPerWake = 64;

MdnsAddress FromV4(const in_addr& a) {
  MdnsAddress out{AF_INET, {}};
  std::memcpy(out.bytes.data(), &a, 4);
  return out;
}

MdnsAddress FromV6(const in6_addr& a) {
  MdnsAddress out{AF_INET6, {}};
  std::memcpy(out.bytes.data(), &a, 16);
  return out;
}

int PrefixLength(const sockaddr* mask, std::size_t bytes) {
  if (mask == nullptr) return static_cast<int>(bytes * 8);
  const auto* p = mask->sa_family == AF_INET
                      ? reinterpret_cast<const std::uint8_t*>(
                            &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr)
                      : reinterpret_cast<const std::uint8_t*>(
                            &reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
  int n = 0;
  for (std::size_t i = 0; i < bytes; ++i) n += std::popcount(p[i]);
  return n;
}

bool SamePrefix(const MdnsAddress& a, const MdnsAddress& b, int bits) {
  if (a.family != b.family) return false;
  const int full = bits / 8;
  if (std::memcmp(a.bytes.data(), b.bytes.data(), static_cast<std::size_t>(full)) != 0) {
    return false;
  }
  const int rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a.bytes[full] & mask) == (b.bytes[full] & mask);
}

bool IsV6LinkLocal(const MdnsAddress& a) {
  return a.family == AF_INET6 && a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80;
}

// The interfaces ICE gathers on (up, not loopback) that can multicast,
// with their addresses.
struct InterfaceSet {
  std::vector<MdnsInterface> v4;
  std::vector<MdnsInterface> v6;
};

InterfaceSet ListInterfaces() {
  InterfaceSet out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  std::map<unsigned, MdnsInterface> v4, v6;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr) continue;
    const unsigned flags = ifa->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_MULTICAST) || (flags & IFF_LOOPBACK)) continue;
    const unsigned index = ::if_nametoindex(ifa->ifa_name);
    if (index == 0) continue;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      auto& i = v4[index];
      i.index = index;
      i.prefixes.emplace_back(FromV4(reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr),
                              PrefixLength(ifa->ifa_netmask, 4));
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      auto& i = v6[index];
      i.index = index;
      i.prefixes.emplace_back(
          FromV6(reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr),
          PrefixLength(ifa->ifa_netmask, 16));
    }
  }
  ::freeifaddrs(list);
  for (auto& [index, i] : v4) {
    if (out.v4.size() < kMaxInterfaces) out.v4.push_back(std::move(i));
  }
  for (auto& [index, i] : v6) {
    if (out.v6.size() < kMaxInterfaces) out.v6.push_back(std::move(i));
  }
  return out;
}

void SetInt(int fd, int level, int name, int value) {
  ::setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

bool MdnsSourceOnLink(const MdnsInterface& on, const MdnsAddress& source) {
  if (IsV6LinkLocal(source)) return true;
  return std::any_of(on.prefixes.begin(), on.prefixes.end(),
                     [&](const auto& p) { return SamePrefix(p.first, source, p.second); });
}

bool MdnsUsableAnswer(const MdnsAddress& a) {
  const auto& b = a.bytes;
  if (a.family == AF_INET) {
    // 0/8 "this network", 127/8 loopback, 224/4 multicast, 240/4 reserved
    // and the broadcast address.
    return b[0] != 0 && b[0] != 127 && b[0] < 224;
  }
  if (a.family != AF_INET6) return false;
  static constexpr std::array<std::uint8_t, 16> kUnspecified{};
  static constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 1};
  return b != kUnspecified && b != kLoopback && b[0] != 0xff && !IsV6LinkLocal(a);
}

// The querier's sockets, one per family, bound to the multicast DNS port
// (RFC 6762 §6: responders that follow it answer to the group, and some
// only to the group on port 5353 whatever the query asks), shared with
// any other responder or querier on the host through address reuse, and
// members of the group on every interface. Open only while queries are
// in flight, so an idle sidecar reads none of the link's chatter.
class MdnsResolver::Sockets {
 public:
  static std::optional<Sockets> Open(std::uint16_t port) {
    Sockets s;
    s.interfaces_ = ListInterfaces();
    if (!s.interfaces_.v4.empty()) s.v4_ = OpenV4(port, s.interfaces_.v4);
    if (!s.interfaces_.v6.empty()) s.v6_ = OpenV6(port, s.interfaces_.v6);
    if (!s.v4_.valid() && !s.v6_.valid()) return std::nullopt;
    s.port_ = port;
    return s;
  }

  int v4() const { return v4_.get(); }
  int v6() const { return v6_.get(); }
  std::uint16_t port() const { return port_; }

  void Send(const std::vector<std::uint8_t>& query) {
    if (v4_.valid()) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port_);
      std::memcpy(&to.sin_addr, kGroupV4, 4);
      for (const auto& i : interfaces_.v4) {
        ip_mreqn on{};
        on.imr_ifindex = static_cast<int>(i.index);
        if (::setsockopt(v4_.get(), IPPROTO_IP, IP_MULTICAST_IF, &on, sizeof on) != 0) continue;
        // A full buffer or a link that went down costs this one send; the
        // query is repeated.
        ::sendto(v4_.get(), query.data(), query.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
      }
    }
    if (v6_.valid()) {
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(port_);
      std::memcpy(&to.sin6_addr, kGroupV6, 16);
      for (const auto& i : interfaces_.v6) {
        const unsigned index = i.index;
        if (::setsockopt(v6_.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0) {
          continue;
        }
        to.sin6_scope_id = index;
        ::sendto(v6_.get(), query.data(), query.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
      }
    }
  }

  // The interface a datagram came in on, if it is one the querier uses.
  const MdnsInterface* Interface(int family, unsigned index) const {
    const auto& list = family == AF_INET ? interfaces_.v4 : interfaces_.v6;
    for (const auto& i : list) {
      if (i.index == index) return &i;
    }
    return nullptr;
  }

 private:
  // Binds to the port with address reuse; where another socket holds it
  // without reuse, falls back to a port of the system's choosing, from
  // which only responders that answer such a query by unicast
  // (RFC 6762 §6.7) can be heard.
  static bool Bind(int fd, const sockaddr* at, socklen_t len, std::uint16_t* port_field) {
    SetInt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
#ifdef SO_REUSEPORT
    SetInt(fd, SOL_SOCKET, SO_REUSEPORT, 1);
#endif
    if (::bind(fd, at, len) == 0) return true;
    log::Debug("Multicast DNS port taken, querying from another port",
               {{"error", Error::FromErrno("bind", errno)}});
    *port_field = 0;
    return ::bind(fd, at, len) == 0;
  }

  static UniqueFd OpenV4(std::uint16_t port, const std::vector<MdnsInterface>& interfaces) {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return {};
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    if (!Bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at, &at.sin_port)) return {};
    SetInt(fd.get(), IPPROTO_IP, IP_PKTINFO, 1);
    SetInt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, 255);  // RFC 6762 §11
    SetInt(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, 1);   // a responder on this host
    int joined = 0;
    for (const auto& i : interfaces) {
      ip_mreqn group{};
      std::memcpy(&group.imr_multiaddr, kGroupV4, 4);
      group.imr_ifindex = static_cast<int>(i.index);
      if (::setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) == 0) {
        ++joined;
      }
    }
    if (joined == 0) return {};
    return fd;
  }

  static UniqueFd OpenV6(std::uint16_t port, const std::vector<MdnsInterface>& interfaces) {
    UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return {};
    SetInt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, 1);
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_port = htons(port);
    if (!Bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at, &at.sin6_port)) {
      return {};
    }
    SetInt(fd.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
    SetInt(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255);
    SetInt(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1);
    int joined = 0;
    for (const auto& i : interfaces) {
      ipv6_mreq group{};
      std::memcpy(&group.ipv6mr_multiaddr, kGroupV6, 16);
      group.ipv6mr_interface = i.index;
      if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &group, sizeof group) == 0) {
        ++joined;
      }
    }
    if (joined == 0) return {};
    return fd;
  }

  InterfaceSet interfaces_;
  UniqueFd v4_;
  UniqueFd v6_;
  std::uint16_t port_ = 0;
};

MdnsResolver::MdnsResolver() : MdnsResolver(Options{}) {}

MdnsResolver::MdnsResolver(Options options) : options_(std::move(options)) {}

MdnsResolver::~MdnsResolver() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  if (thread_.joinable()) {
    wake_.Signal();
    thread_.join();
  }
}

MdnsResolver& MdnsResolver::Shared() {
  // Never destroyed: a peer connection may still be closing at exit.
  static MdnsResolver* resolver = new MdnsResolver();
  return *resolver;
}

Result<MdnsResolver::QueryId> MdnsResolver::Resolve(std::string_view name, MdnsFamilies families,
                                                    Callback done) {
  if (!mdns::IsLocalName(name)) return Fail("not a multicast DNS name");
  std::lock_guard lock(mu_);
  if (stopping_) return Fail("the multicast DNS resolver is stopping", ErrorCode::kClosed);
  if (queries_.size() >= options_.max_in_flight) {
    return Fail("too many multicast DNS queries in flight");
  }
  if (!thread_.joinable()) {
    auto wake = WakeEvent::Create();
    if (!wake) return Fail(wake.error());
    wake_ = std::move(*wake);
    thread_ = std::thread([this] { Run(); });
    thread_id_ = thread_.get_id();
  }
  const QueryId id = next_id_++;
  queries_.emplace(id, Query{std::string(name), mdns::CanonicalName(name), families,
                             std::move(done), Clock::now(), 0});
  wake_.Signal();
  return id;
}

void MdnsResolver::Cancel(QueryId id) {
  std::unique_lock lock(mu_);
  if (queries_.erase(id) > 0) return;
  if (std::this_thread::get_id() == thread_id_) return;
  cv_.wait(lock, [&] { return running_ != id; });
}

std::size_t MdnsResolver::InFlightForTest() {
  std::lock_guard lock(mu_);
  return queries_.size();
}

void MdnsResolver::Complete(QueryId id, Result<MdnsAddress> result) {
  Callback done;
  {
    std::lock_guard lock(mu_);
    auto it = queries_.find(id);
    if (it == queries_.end()) return;  // cancelled, or answered already
    done = std::move(it->second.done);
    queries_.erase(it);
    running_ = id;
  }
  done(std::move(result));
  done = nullptr;  // what it holds goes before Cancel may return
  std::lock_guard lock(mu_);
  running_ = 0;
  cv_.notify_all();
}

void MdnsResolver::FailAll(const Error& error) {
  std::vector<QueryId> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, q] : queries_) ids.push_back(id);
  }
  for (QueryId id : ids) Complete(id, Fail(error));
}

MdnsResolver::Clock::time_point MdnsResolver::SendDue(Sockets* sockets, Clock::time_point now) {
  struct Due {
    std::string name;
    MdnsFamilies families;
  };
  std::vector<Due> due;
  std::vector<QueryId> expired;
  Clock::time_point next = now + 1h;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, q] : queries_) {
      if (now >= q.start + options_.deadline) {
        expired.push_back(id);
        continue;
      }
      if (q.sent < options_.sends.size() && now >= q.start + options_.sends[q.sent]) {
        due.push_back({q.name, q.families});
        // A send that was missed (the thread was busy) is not made up for.
        while (q.sent < options_.sends.size() && now >= q.start + options_.sends[q.sent]) {
          ++q.sent;
        }
      }
      next = std::min(next, q.start + options_.deadline);
      if (q.sent < options_.sends.size()) next = std::min(next, q.start + options_.sends[q.sent]);
    }
  }
  if (sockets != nullptr) {
    for (const auto& d : due) {
      std::vector<std::uint16_t> types;
      if (d.families != MdnsFamilies::kV6) types.push_back(mdns::kTypeA);
      if (d.families != MdnsFamilies::kV4) types.push_back(mdns::kTypeAAAA);
      if (auto query = mdns::EncodeQuery(d.name, types)) sockets->Send(*query);
    }
  }
  for (QueryId id : expired) {
    Complete(id, Fail(Error("no multicast DNS answer in time", ErrorCode::kTimeout)));
  }
  return next;
}

void MdnsResolver::ReadAnswers(Sockets& sockets, int fd) {
  std::vector<std::uint8_t> buffer(mdns::kMaxMessageSize);
  for (int n = 0; n < kReadsPerWake; ++n) {
    sockaddr_storage from{};
    alignas(cmsghdr) std::uint8_t control[128];
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (got < 0) return;                      // drained, or an error the next poll reports again
    if (msg.msg_flags & MSG_TRUNC) continue;  // larger than any mDNS message

    // Where it came from, and on which interface.
    MdnsAddress source;
    std::uint16_t source_port = 0;
    unsigned index = 0;
    if (from.ss_family == AF_INET) {
      const auto& sin = reinterpret_cast<const sockaddr_in&>(from);
      source = FromV4(sin.sin_addr);
      source_port = ntohs(sin.sin_port);
    } else if (from.ss_family == AF_INET6) {
      const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(from);
      source = FromV6(sin6.sin6_addr);
      source_port = ntohs(sin6.sin6_port);
    } else {
      continue;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        index = static_cast<unsigned>(info.ipi_ifindex);
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        index = info.ipi6_ifindex;
      }
    }
    // RFC 6762 §6: responses come from port 5353; §11: from the link.
    if (source_port != options_.port) continue;
    const MdnsInterface* on = sockets.Interface(source.family, index);
    if (on == nullptr || !MdnsSourceOnLink(*on, source)) continue;

    auto records = mdns::DecodeResponse({buffer.data(), static_cast<std::size_t>(got)});
    if (!records) continue;  // our own query looped back, or a broken message
    std::vector<std::pair<QueryId, MdnsAddress>> answered;
    {
      std::lock_guard lock(mu_);
      for (const auto& rec : *records) {
        if (rec.ttl == 0) continue;  // a goodbye, RFC 6762 §10.1
        MdnsAddress address{rec.type == mdns::kTypeA ? AF_INET : AF_INET6, rec.address};
        if (!MdnsUsableAnswer(address)) continue;
        for (const auto& [id, q] : queries_) {
          if (q.key != rec.name) continue;
          if (q.families == (address.family == AF_INET ? MdnsFamilies::kV6 : MdnsFamilies::kV4)) {
            continue;
          }
          if (std::none_of(answered.begin(), answered.end(),
                           [id = id](const auto& a) { return a.first == id; })) {
            answered.emplace_back(id, address);
          }
        }
      }
    }
    for (auto& [id, address] : answered) Complete(id, address);
  }
}

void MdnsResolver::Run() {
  std::optional<Sockets> sockets;
  while (true) {
    bool idle;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      idle = queries_.empty();
    }
    if (idle) {
      sockets.reset();
    } else if (!sockets) {
      sockets = Sockets::Open(options_.port);
      if (!sockets) {
        log::Debug("No interface to ask multicast DNS on");
        FailAll(Error("no interface for multicast DNS"));
        continue;
      }
    }
    const Clock::time_point now = Clock::now();
    const Clock::time_point next = SendDue(sockets ? &*sockets : nullptr, now);

    pollfd fds[3] = {{wake_.fd(), POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
    if (sockets) {
      fds[1].fd = sockets->v4();
      fds[2].fd = sockets->v6();
    }
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::max(next - Clock::now(), Clock::duration::zero()));
    timespec timeout{static_cast<time_t>(wait.count() / 1'000'000'000),
                     static_cast<long>(wait.count() % 1'000'000'000)};
    if (PollPrecise(fds, 3, &timeout) < 0) continue;
    if (fds[0].revents) wake_.Clear();
    if (sockets) {
      if (fds[1].revents) ReadAnswers(*sockets, fds[1].fd);
      if (fds[2].revents) ReadAnswers(*sockets, fds[2].fd);
    }
  }
}

}  // namespace lunvo::webrtc
