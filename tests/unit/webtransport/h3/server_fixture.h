// A WebTransport server on 127.0.0.1 with a fresh certificate, served on a
// thread of its own, for tests that talk to it with the test client.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "cert_store.h"
#include "h3.h"
#include "h3_client.h"
#include "unique_fd.h"

namespace lunvo::webtransport::h3::testing {

using namespace std::chrono_literals;

inline constexpr auto kWait = 10s;

// Sessions the handler upgraded, handed to the test in order.
class SessionQueue {
 public:
  void Push(std::shared_ptr<Session> s) {
    std::lock_guard lock(mu_);
    q_.push_back(std::move(s));
    cv_.notify_all();
  }
  std::shared_ptr<Session> Pop(std::chrono::nanoseconds timeout = kWait) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !q_.empty(); })) return nullptr;
    auto s = std::move(q_.front());
    q_.pop_front();
    return s;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Session>> q_;
};

class ServerFixture {
 public:
  // handler may be empty: then "/wt" is upgraded and anything else gets 404.
  // host is the address to serve on: a loopback one, or a wildcard.
  explicit ServerFixture(Handler handler = {}, ServerOptions options = {},
                         std::string host = "127.0.0.1")
      : host_(std::move(host)) {
    auto key = GenerateCertKey();
    EXPECT_TRUE(key.has_value());
    certs_ = std::make_shared<certSource>(std::move(*key), certSource::Clock{});
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
        inet_pton(AF_INET6, host_.c_str(), &in6->sin6_addr) == 1) {
      in6->sin6_family = AF_INET6;
      len = sizeof(sockaddr_in6);
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&addr);
      in->sin_family = AF_INET;
      EXPECT_EQ(inet_pton(AF_INET, host_.c_str(), &in->sin_addr), 1) << host_;
      len = sizeof(sockaddr_in);
    }
    fd_.reset(::socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    options.certificate = [c = certs_] { return c->GetCertificate(); };
    if (!handler) {
      handler = [this](Request& req) {
        if (req.path != "/wt") return 404;
        auto s = req.Upgrade();
        if (!s) return 400;
        sessions.Push(*s);
        return 200;
      };
    }
    options.handler = std::move(handler);
    auto server = Server::Create(fd_.get(), std::move(options));
    EXPECT_TRUE(server.has_value());
    server_ = std::move(*server);
    thread_ = std::thread([this] { served_ = server_->Serve(); });
  }
  ~ServerFixture() {
    server_->Close();
    if (thread_.joinable()) thread_.join();
  }

  std::unique_ptr<Client> Connect(ClientOptions options = {}) {
    return ConnectTo(host_ == "0.0.0.0" ? "127.0.0.1" : host_ == "::" ? "::1" : host_,
                     std::move(options));
  }
  // A client dialling the server's port on host.
  std::unique_ptr<Client> ConnectTo(const std::string& host, ClientOptions options = {}) {
    auto c = Client::Connect(host, port_, std::move(options), kWait);
    EXPECT_TRUE(c.has_value()) << host << ": " << (c ? "" : c.error().text());
    return c ? std::move(*c) : nullptr;
  }
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_.get(); }
  // Waits for Serve to return and gives its result.
  Status Join() {
    if (thread_.joinable()) thread_.join();
    return served_;
  }
  Server& server() { return *server_; }
  Status served() const { return served_; }

  SessionQueue sessions;

 private:
  std::string host_;
  std::shared_ptr<certSource> certs_;
  UniqueFd fd_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  Status served_;
};

inline std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Polls cond until it holds or the deadline passes.
template <typename F>
inline bool Eventually(F cond, std::chrono::nanoseconds timeout = kWait) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Waits until a writer thread's byte count stops moving between two looks
// 100 ms apart: the writer is held by flow control or a full send buffer.
inline bool WaitUntilStalled(const std::atomic<std::size_t>& written) {
  std::size_t last = 0;
  return Eventually([&] {
    const std::size_t now = written;
    const bool stalled = now == last && now > 0;
    last = now;
    std::this_thread::sleep_for(100ms);
    return stalled;
  });
}

// One session with one stream each way, for the error-class cases.
struct Pair {
  std::unique_ptr<Client> client;
  std::shared_ptr<Session> cs, ss;
  std::shared_ptr<Stream> cst, sst;
};

inline Pair MakePair(ServerFixture& fx, ClientOptions options = {}) {
  Pair p;
  p.client = fx.Connect(std::move(options));
  if (!p.client) return p;
  auto cs = p.client->OpenSession("/wt", kWait);
  EXPECT_TRUE(cs);
  if (!cs) return p;
  p.cs = *cs;
  p.ss = fx.sessions.Pop();
  auto cst = p.cs->OpenBidiStream();
  EXPECT_TRUE(cst);
  p.cst = *cst;
  EXPECT_TRUE(p.cst->Write(Bytes("hello")));
  auto sst = p.ss->AcceptBidiStream(kWait);
  EXPECT_TRUE(sst);
  p.sst = *sst;
  std::vector<std::uint8_t> got(5);
  EXPECT_TRUE(p.sst->ReadFull(got));
  return p;
}

}  // namespace lunvo::webtransport::h3::testing
