// One-way bulk throughput and CPU cost through the WebTransport layer (our
// client to our server on loopback, both in this process; the server's loop
// thread's CPU apart), next to a plain TCP loopback transfer of the same
// bytes as the baseline; the rate of small messages (a 4-byte length then
// 64 bytes, two writes each); the time to set up a connection and session,
// next to a TCP connect and round trip; and connections and sessions per
// second, one after another.
//
//   h3_bench [MiB (default 256)] [setups (default 20)] [messages (default 200000)]
//
// It uses only the layer's public interface, so the same source builds
// against an older tree for a side-by-side run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "cert_store.h"
#include "h3.h"
#include "h3_client.h"
#include "unique_fd.h"

namespace {

using namespace lunvo;
using namespace lunvo::webtransport::h3;
using namespace lunvo::webtransport;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunk = 256 * 1024;

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Figures {
  double seconds = 0;
  double cpu = 0;         // the whole process
  double server_cpu = 0;  // the server's loop thread
};

double ThreadCpuSeconds(std::thread& t) {
  clockid_t id;
  if (pthread_getcpuclockid(t.native_handle(), &id) != 0) return 0;
  timespec ts{};
  clock_gettime(id, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::uint16_t BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

UniqueFd TcpListener() {
  UniqueFd l(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a = Loopback(0);
  bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(l.get(), 16);
  return l;
}

UniqueFd TcpConnect(std::uint16_t port) {
  UniqueFd c(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a = Loopback(port);
  connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  return c;
}

Figures TcpBulk(std::size_t total) {
  UniqueFd l = TcpListener();
  UniqueFd c = TcpConnect(BoundPort(l.get()));
  UniqueFd s(accept(l.get(), nullptr, nullptr));
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  std::thread writer([&] {
    std::vector<std::uint8_t> buf(kChunk, 1);
    for (std::size_t sent = 0; sent < total;) {
      ssize_t n = write(c.get(), buf.data(), std::min(kChunk, total - sent));
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    shutdown(c.get(), SHUT_WR);
  });
  std::vector<std::uint8_t> buf(kChunk);
  std::size_t got = 0;
  for (ssize_t n; (n = read(s.get(), buf.data(), buf.size())) > 0;)
    got += static_cast<std::size_t>(n);
  writer.join();
  return {std::chrono::duration<double>(Clock::now() - t0).count(), CpuSeconds() - cpu0};
}

class EchoServer {
 public:
  EchoServer() {
    auto key = GenerateCertKey();
    if (!key) std::abort();
    auto certs = std::make_shared<certSource>(std::move(*key), certSource::Clock{});
    fd_.reset(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in a = Loopback(0);
    bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    port_ = BoundPort(fd_.get());
    ServerOptions o;
    o.certificate = [certs] { return certs->GetCertificate(); };
    o.handler = [this](Request& req) {
      auto s = req.Upgrade();
      if (!s) return 400;
      std::lock_guard lock(mu_);
      sessions_.push_back(*s);
      cv_.notify_all();
      return 200;
    };
    server_ = std::move(*Server::Create(fd_.get(), std::move(o)));
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  ~EchoServer() {
    server_->Close();
    thread_.join();
  }
  std::shared_ptr<Session> Next() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !sessions_.empty(); });
    if (sessions_.empty()) return nullptr;
    auto s = sessions_.front();
    sessions_.erase(sessions_.begin());
    return s;
  }
  std::uint16_t port() const { return port_; }
  double LoopCpu() { return ThreadCpuSeconds(thread_); }

 private:
  UniqueFd fd_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Session>> sessions_;
};

struct OpenedStream {
  std::unique_ptr<Client> client;
  std::shared_ptr<Session> cs, ss;
  std::shared_ptr<Stream> cst;
};

OpenedStream OpenStream(EchoServer& server) {
  OpenedStream s;
  auto client = Client::Connect("127.0.0.1", server.port(), {}, std::chrono::seconds(10));
  if (!client) std::abort();
  s.client = std::move(*client);
  auto cs = s.client->OpenSession("/bench", std::chrono::seconds(10));
  s.ss = server.Next();
  if (!cs || !s.ss) std::abort();
  s.cs = *cs;
  auto cst = s.cs->OpenBidiStream();
  if (!cst) std::abort();
  s.cst = *cst;
  return s;
}

// The client writes what write_all writes; the server reads it all.
template <typename WriteAll>
Figures Transfer(EchoServer& server, std::size_t total, WriteAll write_all) {
  OpenedStream s = OpenStream(server);
  const double cpu0 = CpuSeconds();
  const double server0 = server.LoopCpu();
  const auto t0 = Clock::now();
  std::thread writer([&] {
    write_all(*s.cst);
    (void)s.cst->CloseWrite();
  });
  auto sst = s.ss->AcceptBidiStream(std::chrono::seconds(10));
  if (!sst) std::abort();
  std::vector<std::uint8_t> buf(kChunk);
  std::size_t got = 0;
  while (auto n = (*sst)->Read(buf)) got += *n;
  const Figures f{std::chrono::duration<double>(Clock::now() - t0).count(), CpuSeconds() - cpu0,
                  server.LoopCpu() - server0};
  writer.join();
  if (got != total) std::fprintf(stderr, "short transfer: %zu of %zu\n", got, total);
  return f;
}

Figures H3Bulk(EchoServer& server, std::size_t total) {
  return Transfer(server, total, [total](Stream& st) {
    std::vector<std::uint8_t> buf(kChunk, 1);
    for (std::size_t sent = 0; sent < total; sent += kChunk) {
      if (!st.Write({buf.data(), std::min(kChunk, total - sent)})) break;
    }
  });
}

Figures SmallMessages(EchoServer& server, std::size_t messages) {
  return Transfer(server, messages * 68, [messages](Stream& st) {
    const std::uint8_t header[4] = {0, 0, 0, 64};
    std::vector<std::uint8_t> body(64, 2);
    for (std::size_t i = 0; i < messages; ++i) {
      if (!st.Write(header) || !st.Write(body)) break;
    }
  });
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int setups = argc > 2 ? std::atoi(argv[2]) : 20;
  const std::size_t messages = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 200000;
  const std::size_t total = mib << 20;
  EchoServer server;

  const Figures tcp = TcpBulk(total);
  const Figures h3 = H3Bulk(server, total);
  const double gib = static_cast<double>(total) / (1 << 30);
  std::printf("bulk one-way, %zu MiB, client and server in one process\n", mib);
  std::printf("  %-22s %10s %14s %14s\n", "", "MiB/s", "CPU s per GiB", "server CPU s/GiB");
  std::printf("  %-22s %10.1f %14.2f\n", "TCP loopback (base)", mib / tcp.seconds, tcp.cpu / gib);
  std::printf("  %-22s %10.1f %14.2f %14.2f\n", "WebTransport stream", mib / h3.seconds,
              h3.cpu / gib, h3.server_cpu / gib);
  std::printf("  ratio to base          %10.3f %14.1f\n", tcp.seconds / h3.seconds,
              (h3.cpu / gib) / (tcp.cpu / gib));

  const Figures small = SmallMessages(server, messages);
  std::printf("small messages (4 + 64 byte writes), %zu: %.0f messages/s, %.2f CPU s, "
              "%.2f server CPU s per million\n",
              messages, messages / small.seconds, small.cpu * 1e6 / messages,
              small.server_cpu * 1e6 / messages);

  std::vector<double> tcp_setup, h3_setup;
  for (int i = 0; i < setups; ++i) {
    UniqueFd l = TcpListener();
    auto t0 = Clock::now();
    UniqueFd c = TcpConnect(BoundPort(l.get()));
    UniqueFd s(accept(l.get(), nullptr, nullptr));
    char b = 1;
    (void)!write(c.get(), &b, 1);
    (void)!read(s.get(), &b, 1);
    (void)!write(s.get(), &b, 1);
    (void)!read(c.get(), &b, 1);
    tcp_setup.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

    t0 = Clock::now();
    auto client = Client::Connect("127.0.0.1", server.port(), {}, std::chrono::seconds(10));
    if (!client) std::abort();
    auto cs = (*client)->OpenSession("/bench", std::chrono::seconds(10));
    if (!cs) std::abort();
    h3_setup.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    server.Next();
  }
  std::printf(
      "setup, median of %d: TCP connect + round trip %.3f ms (base); "
      "QUIC + TLS 1.3 + HTTP/3 SETTINGS + CONNECT 200 %.3f ms; ratio %.1f\n",
      setups, Median(tcp_setup), Median(h3_setup), Median(h3_setup) / Median(tcp_setup));

  // Rates, one after another: connections (handshake and SETTINGS), and
  // sessions opened and closed on one connection.
  const int rounds = setups * 5;
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto client = Client::Connect("127.0.0.1", server.port(), {}, std::chrono::seconds(10));
    if (!client) std::abort();
  }
  const double conn_rate = rounds / std::chrono::duration<double>(Clock::now() - t0).count();
  auto client = Client::Connect("127.0.0.1", server.port(), {}, std::chrono::seconds(10));
  if (!client) std::abort();
  t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    auto cs = (*client)->OpenSession("/bench", std::chrono::seconds(10));
    if (!cs) std::abort();
    auto ss = server.Next();
    (*cs)->Close(0, "");
    if (ss) ss->Wait(std::chrono::seconds(10));
  }
  const double session_rate = rounds / std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("rates, %d each: %.0f connections/s, %.0f sessions/s on one connection\n", rounds,
              conn_rate, session_rate);
  return 0;
}
