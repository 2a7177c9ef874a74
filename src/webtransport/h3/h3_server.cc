#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "quic_endpoint.h"
#include "h3.h"
#include "h3_wire.h"

namespace lunvo::webtransport::h3 {

std::string Request::HeaderValue(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return {};
}

std::string Request::QueryValue(std::string_view name) const { return h3::QueryValue(query, name); }

namespace {

class ServerImpl final : public Server {
 public:
  explicit ServerImpl(std::unique_ptr<Endpoint> ep) : ep_(std::move(ep)) {}
  ~ServerImpl() override { Close(); }

  Status Serve() override {
    {
      std::lock_guard lock(mu_);
      if (served_) return Fail("server already served");
      served_ = true;
      if (state_ == State::kDone) return {};  // closed before it started
      state_ = State::kRunning;
      loop_thread_ = std::this_thread::get_id();
    }
    Status result = ep_->Run();
    std::lock_guard lock(mu_);
    state_ = State::kDone;
    cv_.notify_all();
    return result;
  }

  void Close() override {
    std::unique_lock lock(mu_);
    if (state_ == State::kIdle) {
      state_ = State::kDone;
      return;
    }
    if (state_ == State::kDone) return;
    ep_->Stop();
    // The loop cannot wait for itself; a handler's Close only starts it.
    if (std::this_thread::get_id() == loop_thread_) return;
    cv_.wait(lock, [this] { return state_ == State::kDone; });
  }

  Result<ServerStats> Stats() override {
    auto promise = std::make_shared<std::promise<ServerStats>>();
    auto future = promise->get_future();
    if (!ep_->mailbox()->Post([promise](Endpoint& ep) { promise->set_value(ep.Stats()); })) {
      return Fail("server closed", ErrorCode::kClosed);
    }
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      return Fail("server loop not answering", ErrorCode::kTimeout);
    }
    try {
      return future.get();
    } catch (const std::future_error&) {
      return Fail("server closed", ErrorCode::kClosed);  // the loop dropped the task
    }
  }

 private:
  enum class State { kIdle, kRunning, kDone };
  std::unique_ptr<Endpoint> ep_;
  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::kIdle;
  bool served_ = false;
  std::thread::id loop_thread_;
};

}  // namespace

Result<std::unique_ptr<Server>> Server::Create(int udp_fd, ServerOptions options) {
  if (!options.certificate) return Fail("WebTransport server needs a certificate source");
  if (options.drafts.empty()) return Fail("WebTransport server offers no draft");
  EndpointConfig config;
  config.server = true;
  config.options = std::move(options);
  auto ep = Endpoint::Create(udp_fd, std::move(config));
  if (!ep) return Fail(ep.error());
  return std::unique_ptr<Server>(std::make_unique<ServerImpl>(std::move(*ep)));
}

}  // namespace lunvo::webtransport::h3
