#include "wt_subsystem.h"

#include <utility>

namespace lunvo::webtransport {
using control::SessionServices;
using control::SharedBytes;
using control::WebTransportSubsystem;
using control::WTStartPayload;

namespace {

class WtSubsystem final : public WebTransportSubsystem {
 public:
  WtSubsystem(const SessionServices& services, WTServerSettings settings)
      : server_(WTServer::Create(services.writer, services.relay, std::move(settings))) {}
  ~WtSubsystem() override { server_->Close(); }

  void Start(const WTStartPayload& start) override {
    server_->Start(start.port, start.key_path, start.host);
  }
  void Admit(std::string_view connection_id) override { server_->Admit(connection_id); }
  void Disconnect(std::string_view connection_id) override { server_->Disconnect(connection_id); }
  Status SendData(std::string_view connection_id, SharedBytes data) override {
    return server_->SendData(connection_id, std::move(data));
  }

 private:
  const std::shared_ptr<WTServer> server_;
};

}  // namespace

std::unique_ptr<WebTransportSubsystem> MakeWebTransportSubsystem(const SessionServices& services,
                                                                 WTServerSettings settings) {
  return std::make_unique<WtSubsystem>(services, std::move(settings));
}

}  // namespace lunvo::webtransport
