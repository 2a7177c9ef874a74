// net_delay: a wire with latency, for benchmarks on a kernel without netem.
// It joins two network interfaces of its namespace as a transparent
// Ethernet link, in user space: every frame that arrives on one leaves on
// the other DELAY milliseconds later, in order. Each direction holds at
// most SLOTS frames on the wire (default 16384, 24 MiB of full frames:
// more than a direction carries in the delay at the rates measured here);
// a frame that finds them all taken is dropped, as a full link queue would.
//
//   net_delay IFACE_A IFACE_B DELAY_MS [SLOTS]
//
// The interfaces carry no addresses of the namespace's own (the kernel
// takes no part in what crosses), and should have their receive offloads
// off, so that frames stay the size they are on the wire. Prints
// {"event":"ready"} once both sockets are bound, and on SIGTERM or SIGINT
// {"event":"stopped","forwarded":[A to B, B to A],"dropped":[...]}.
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kFrame = 2048;  // an Ethernet frame at MTU 1500, with room
constexpr unsigned kBatch = 64;

volatile sig_atomic_t stop = 0;
void OnSignal(int) { stop = 1; }

std::uint64_t Now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + ts.tv_nsec;
}

int OpenOn(const char* name) {
  const unsigned index = ::if_nametoindex(name);
  if (index == 0) {
    std::fprintf(stderr, "no interface %s\n", name);
    std::exit(1);
  }
  int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) {
    std::perror("socket");
    std::exit(1);
  }
  // Not the frames this program writes to the interface itself.
  int one = 1;
  ::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
  int bytes = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes);
  sockaddr_ll a{};
  a.sll_family = AF_PACKET;
  a.sll_protocol = htons(ETH_P_ALL);
  a.sll_ifindex = static_cast<int>(index);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  return fd;
}

// One direction: frames read from `in`, held in a ring until due, written
// to `out`.
struct Direction {
  int in = -1, out = -1;
  std::size_t slots = 0;
  std::vector<std::uint8_t> data;     // slots * kFrame
  std::vector<std::uint32_t> length;  // per slot
  std::vector<std::uint64_t> due;     // per slot
  std::size_t head = 0, count = 0;
  std::uint64_t forwarded = 0, dropped = 0;
  std::array<std::uint8_t, kFrame> scratch{};

  void Init(int from, int to, std::size_t n) {
    in = from;
    out = to;
    slots = n;
    data.resize(n * kFrame);
    length.resize(n);
    due.resize(n);
  }

  void Read(std::uint64_t delay) {
    for (;;) {
      std::array<mmsghdr, kBatch> msgs{};
      std::array<iovec, kBatch> iov{};
      unsigned want = 0;
      std::size_t tail = (head + count) % slots;
      const std::size_t room = slots - count;
      for (; want < kBatch; ++want) {
        // With the ring full the frame is read into scratch and dropped.
        std::uint8_t* into = want < room ? &data[((tail + want) % slots) * kFrame] : scratch.data();
        iov[want] = {into, kFrame};
        msgs[want].msg_hdr.msg_iov = &iov[want];
        msgs[want].msg_hdr.msg_iovlen = 1;
        if (want >= room) {
          ++want;
          break;
        }
      }
      const int n = ::recvmmsg(in, msgs.data(), want, MSG_DONTWAIT, nullptr);
      if (n <= 0) return;
      const std::uint64_t when = Now() + delay;
      for (int i = 0; i < n; ++i) {
        if (static_cast<std::size_t>(i) >= room) {
          ++dropped;
          continue;
        }
        length[tail] = msgs[i].msg_len;
        due[tail] = when;
        tail = (tail + 1) % slots;
        ++count;
      }
      if (static_cast<unsigned>(n) < want) return;
    }
  }

  void Write(std::uint64_t now) {
    while (count > 0 && due[head] <= now) {
      std::array<mmsghdr, kBatch> msgs{};
      std::array<iovec, kBatch> iov{};
      unsigned n = 0;
      for (std::size_t s = head; n < kBatch && n < count && due[s] <= now; s = (s + 1) % slots) {
        iov[n] = {&data[s * kFrame], length[s]};
        msgs[n].msg_hdr.msg_iov = &iov[n];
        msgs[n].msg_hdr.msg_iovlen = 1;
        ++n;
      }
      const int sent = ::sendmmsg(out, msgs.data(), n, 0);
      // A frame the interface refuses (its queue full for a moment) is lost
      // on the wire, as it would be on a real link.
      const unsigned done = sent > 0 ? static_cast<unsigned>(sent) : 1;
      if (sent <= 0) ++dropped;
      forwarded += sent > 0 ? static_cast<unsigned>(sent) : 0;
      head = (head + done) % slots;
      count -= done;
    }
  }

  std::uint64_t Next() const { return count > 0 ? due[head] : UINT64_MAX; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s IFACE_A IFACE_B DELAY_MS [SLOTS]\n", argv[0]);
    return 2;
  }
  const std::uint64_t delay = static_cast<std::uint64_t>(std::atof(argv[3]) * 1e6);
  const std::size_t slots = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 16384;
  const int a = OpenOn(argv[1]), b = OpenOn(argv[2]);
  std::array<Direction, 2> dir;
  dir[0].Init(a, b, slots);
  dir[1].Init(b, a, slots);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  std::printf("{\"event\":\"ready\"}\n");
  std::fflush(stdout);
  while (!stop) {
    const std::uint64_t next = std::min(dir[0].Next(), dir[1].Next());
    timespec timeout{};
    timespec* pt = nullptr;
    if (next != UINT64_MAX) {
      const std::uint64_t now = Now();
      const std::uint64_t wait = next > now ? next - now : 0;
      timeout.tv_sec = static_cast<time_t>(wait / 1'000'000'000u);
      timeout.tv_nsec = static_cast<long>(wait % 1'000'000'000u);
      pt = &timeout;
    }
    std::array<pollfd, 2> fds{pollfd{a, POLLIN, 0}, pollfd{b, POLLIN, 0}};
    if (::ppoll(fds.data(), fds.size(), pt, nullptr) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) dir[0].Read(delay);
    if (fds[1].revents & POLLIN) dir[1].Read(delay);
    const std::uint64_t now = Now();
    dir[0].Write(now);
    dir[1].Write(now);
  }
  std::printf("{\"event\":\"stopped\",\"forwarded\":[%llu,%llu],\"dropped\":[%llu,%llu]}\n",
              static_cast<unsigned long long>(dir[0].forwarded),
              static_cast<unsigned long long>(dir[1].forwarded),
              static_cast<unsigned long long>(dir[0].dropped),
              static_cast<unsigned long long>(dir[1].dropped));
  return 0;
}
