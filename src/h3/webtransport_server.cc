#include <atomic>

#include "h3/endpoint.h"
#include "h3/webtransport.h"
#include "h3/wire.h"

namespace lunvo::h3 {

std::string WtRequest::HeaderValue(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return {};
}

std::string WtRequest::QueryValue(std::string_view name) const {
  return h3::QueryValue(query, name);
}

namespace {

class WtServerImpl final : public WtServer {
 public:
  explicit WtServerImpl(std::unique_ptr<Endpoint> ep) : ep_(std::move(ep)) {}
  Status Serve() override {
    if (served_.exchange(true)) return Fail("server already served");
    return ep_->Run();
  }
  void Close() override { ep_->Stop(); }

 private:
  std::unique_ptr<Endpoint> ep_;
  std::atomic<bool> served_{false};
};

}  // namespace

Result<std::unique_ptr<WtServer>> WtServer::Create(int udp_fd, WtServerOptions options) {
  if (!options.certificate) return Fail("WebTransport server needs a certificate source");
  EndpointConfig config;
  config.server = true;
  config.options = std::move(options);
  auto ep = Endpoint::Create(udp_fd, std::move(config));
  if (!ep) return Fail(ep.error());
  return std::unique_ptr<WtServer>(std::make_unique<WtServerImpl>(std::move(*ep)));
}

}  // namespace lunvo::h3
