// wt_transfer: the QUIC layer's own client as a program, moving bytes
// through one WebTransport session of a sidecar, for end-to-end tests and
// benchmarks on networks that a browser would only slow down; and the same
// bytes over TCP, the benchmarks' baseline on the same path.
//
//   wt_transfer HOST PORT TAG [--send BYTES] [--receive BYTES]
//                             [--message SIZE] [--hello TEXT] [--hold]
//                             [--keep-alive MS]
//   wt_transfer --tcp HOST PORT (--send BYTES | --receive BYTES)
//   wt_transfer --tcp-serve PORT
//
// WebTransport: opens "/lunvo?c=TAG" and its bidirectional stream, writes
// one message (--hello, default "hello": the host's cue), then at once
// writes --send bytes as messages of --message bytes (default 65536) and
// reads --receive bytes of messages, each checked. Message k of either
// direction is Body(k, size): its index as 8 big-endian bytes, then the
// bytes (i * 131 + 17) & 0xff of its positions i. When it has sent
// anything it waits for the host's message "done" (the host's count of
// the bytes in). With --hold the session then stays until standard input
// closes. --keep-alive sends a PING after that long without anything else
// to send (default 10 s): a client that only receives speaks only then and
// in its acknowledgements, so after a NAT rebinding, which no server can
// follow until the client speaks, it decides how soon the server hears of
// the new port. Prints JSON lines: {"event":"ready","ms":...} once the session
// is open; {"event":"done","sendSeconds":...,"receiveSeconds":...} (send:
// from the first message to "done"; receive: from the hello to the last
// byte); {"event":"error","error":"..."} and exit code 1 on any failure.
//
// TCP: --tcp-serve listens on PORT (every address) and prints
// {"event":"listening","port":P}; a client's first 9 bytes say what it
// wants ('S' or 'R' and a big-endian byte count): the server reads that
// many bytes and answers one byte, or writes that many. --tcp is the
// client; it prints {"event":"done","seconds":...} timed as above.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "h3.h"
#include "h3_client.h"
#include "unique_fd.h"

namespace {

using namespace lunvo;
using namespace lunvo::webtransport::h3;
using Clock = std::chrono::steady_clock;

std::mutex out_mu;

void Emit(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

[[noreturn]] void Die(const std::string& what) {
  std::string text;
  for (char c : what) {
    if (c == '"' || c == '\\') text.push_back('\\');
    text.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  }
  Emit("{\"event\":\"error\",\"error\":\"" + text + "\"}");
  std::_Exit(1);
}

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Message k: its index, then a fixed pattern.
std::vector<std::uint8_t> Body(std::uint64_t k, std::size_t size) {
  std::vector<std::uint8_t> b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 17);
  for (std::size_t i = 0; i < 8 && i < size; ++i) {
    b[i] = static_cast<std::uint8_t>(k >> (56 - 8 * i));
  }
  return b;
}

std::vector<std::uint8_t> Framed(const std::vector<std::uint8_t>& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::vector<std::uint8_t> out(4 + body.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

struct Args {
  std::string host, tag;
  std::uint16_t port = 0;
  std::uint64_t send = 0, receive = 0;
  std::size_t message = 65536;
  std::string hello = "hello";
  bool hold = false;
  std::chrono::milliseconds keep_alive{10000};
};

int RunWebTransport(const Args& a) {
  const auto t0 = Clock::now();
  ClientOptions options;
  options.keep_alive = a.keep_alive;
  auto client = Client::Connect(a.host, a.port, std::move(options), std::chrono::seconds(10));
  if (!client) Die("connect: " + client.error().text());
  auto session = (*client)->OpenSession("/lunvo?c=" + a.tag, std::chrono::seconds(10));
  if (!session) Die("session: " + session.error().text());
  auto opened = (*session)->OpenBidiStream();
  if (!opened) Die("stream: " + opened.error().text());
  std::shared_ptr<Stream> stream = *opened;
  Emit("{\"event\":\"ready\",\"ms\":" +
       std::to_string(std::chrono::duration<double, std::milli>(Clock::now() - t0).count()) + "}");

  const std::vector<std::uint8_t> hello(a.hello.begin(), a.hello.end());
  const auto started = Clock::now();
  if (auto st = stream->Write(Framed(hello)); !st) Die("hello: " + st.error().text());

  std::thread writer;
  if (a.send > 0) {
    writer = std::thread([&] {
      std::uint64_t k = 0;
      for (std::uint64_t left = a.send; left > 0; ++k) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, a.message));
        if (auto st = stream->Write(Framed(Body(k, n))); !st) Die("send: " + st.error().text());
        left -= n;
      }
    });
  }
  // The reader: the host's messages, then its "done" when we sent.
  std::uint64_t got = 0, k = 0;
  bool done = a.send == 0;
  Clock::time_point received_all = started, done_at = started;
  if (a.receive == 0) received_all = Clock::now();
  while (got < a.receive || !done) {
    std::uint8_t header[4];
    if (auto st = stream->ReadFull(header); !st) Die("receive: " + st.error().text());
    const std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                            (std::uint32_t{header[2]} << 8) | header[3];
    std::vector<std::uint8_t> body(n);
    if (auto st = stream->ReadFull(body); !st) Die("receive: " + st.error().text());
    if (n == 4 && std::memcmp(body.data(), "done", 4) == 0) {
      done = true;
      done_at = Clock::now();
      continue;
    }
    if (body != Body(k, n)) Die("message " + std::to_string(k) + " differs");
    ++k;
    got += n;
    if (got >= a.receive) received_all = Clock::now();
  }
  if (writer.joinable()) writer.join();
  Emit("{\"event\":\"done\",\"sendSeconds\":" + std::to_string(Seconds(started, done_at)) +
       ",\"receiveSeconds\":" + std::to_string(Seconds(started, received_all)) +
       ",\"received\":" + std::to_string(got) + "}");
  if (a.hold) {
    char buf[64];
    while (::read(0, buf, sizeof buf) > 0) {
    }
  }
  (*session)->Close(0, "done");
  (*session)->Wait(std::chrono::seconds(2));
  return 0;
}

// --- TCP ---

bool WriteAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Sends or takes `count` bytes in 64 KiB writes.
bool Pump(int fd, std::uint64_t count, bool send) {
  std::vector<std::uint8_t> buf(65536);
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(i * 131 + 17);
  while (count > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, buf.size()));
    if (!(send ? WriteAll(fd, buf.data(), n) : ReadAll(fd, buf.data(), n))) return false;
    count -= n;
  }
  return true;
}

int TcpServe(std::uint16_t port) {
  UniqueFd l(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int on = 1, off = 0;
  ::setsockopt(l.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(l.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  if (::bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(l.get(), 8) != 0) {
    Die(std::string("listen: ") + std::strerror(errno));
  }
  socklen_t len = sizeof a;
  ::getsockname(l.get(), reinterpret_cast<sockaddr*>(&a), &len);
  Emit("{\"event\":\"listening\",\"port\":" + std::to_string(ntohs(a.sin6_port)) + "}");
  for (;;) {
    UniqueFd c(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c.valid()) continue;
    std::uint8_t head[9];
    if (!ReadAll(c.get(), head, sizeof head)) continue;
    std::uint64_t count = 0;
    for (int i = 1; i < 9; ++i) count = (count << 8) | head[i];
    if (head[0] == 'S') {
      const std::uint8_t ack = 1;
      if (Pump(c.get(), count, false)) WriteAll(c.get(), &ack, 1);
    } else {
      Pump(c.get(), count, true);
    }
  }
}

int TcpClient(const std::string& host, std::uint16_t port, std::uint64_t count, bool send) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) Die("not an IPv4 address: " + host);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    Die(std::string("connect: ") + std::strerror(errno));
  }
  std::uint8_t head[9] = {static_cast<std::uint8_t>(send ? 'S' : 'R')};
  for (int i = 0; i < 8; ++i) head[1 + i] = static_cast<std::uint8_t>(count >> (56 - 8 * i));
  const auto t0 = Clock::now();
  if (!WriteAll(fd.get(), head, sizeof head) || !Pump(fd.get(), count, send)) Die("transfer");
  if (send) {
    std::uint8_t ack;
    if (!ReadAll(fd.get(), &ack, 1)) Die("no acknowledgement");
  }
  Emit("{\"event\":\"done\",\"seconds\":" + std::to_string(Seconds(t0, Clock::now())) + "}");
  return 0;
}

[[noreturn]] void Usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s HOST PORT TAG [--send BYTES] [--receive BYTES] [--message SIZE] "
               "[--hello TEXT] [--hold] [--keep-alive MS]\n"
               "       %s --tcp HOST PORT (--send|--receive) BYTES\n"
               "       %s --tcp-serve PORT\n",
               self, self, self);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--tcp-serve") {
    return TcpServe(static_cast<std::uint16_t>(std::atoi(args[1].c_str())));
  }
  const bool tcp = !args.empty() && args[0] == "--tcp";
  if (tcp) args.erase(args.begin());
  if (args.size() < (tcp ? 2u : 3u)) Usage(argv[0]);
  Args a;
  a.host = args[0];
  a.port = static_cast<std::uint16_t>(std::atoi(args[1].c_str()));
  std::size_t i = 2;
  if (!tcp) a.tag = args[i++];
  for (; i < args.size(); ++i) {
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) Usage(argv[0]);
      return args[++i];
    };
    if (args[i] == "--send") {
      a.send = std::strtoull(value().c_str(), nullptr, 10);
    } else if (args[i] == "--receive") {
      a.receive = std::strtoull(value().c_str(), nullptr, 10);
    } else if (args[i] == "--message") {
      a.message = std::strtoull(value().c_str(), nullptr, 10);
    } else if (args[i] == "--hello") {
      a.hello = value();
    } else if (args[i] == "--hold") {
      a.hold = true;
    } else if (args[i] == "--keep-alive") {
      a.keep_alive = std::chrono::milliseconds(std::strtoull(value().c_str(), nullptr, 10));
    } else {
      Usage(argv[0]);
    }
  }
  if (a.message < 8 || a.message > 1048576 || a.hello.empty()) Usage(argv[0]);
  if (tcp) {
    if ((a.send > 0) == (a.receive > 0)) Usage(argv[0]);
    return TcpClient(a.host, a.port, a.send > 0 ? a.send : a.receive, a.send > 0);
  }
  return RunWebTransport(a);
}
