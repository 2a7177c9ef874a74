#include "rtc_subsystem.h"

#include <utility>

#include "connection_manager.h"

namespace lunvo::webrtc {
using control::ConnectPayload;
using control::ICEServerConfig;
using control::SessionServices;
using control::SignalPayload;
using control::WebRtcSubsystem;

namespace {

class RtcSubsystem final : public WebRtcSubsystem {
 public:
  RtcSubsystem(const SessionServices& services, std::shared_ptr<RtcEngine> engine)
      : engine_(std::move(engine)), manager_(services.writer, services.relay, *engine_) {}
  // Closes every connection and waits for the work they caused; the
  // engine, declared first, outlives the manager.
  ~RtcSubsystem() override { manager_.CloseAll(); }

  Status Connect(const ConnectPayload& connect) override {
    return manager_.CreateConnection(connect.connection_id, connect.initiator,
                                     connect.ice_servers);
  }
  void Disconnect(const std::string& connection_id) override {
    manager_.RemoveConnection(connection_id);
  }
  Status Signal(const SignalPayload& signal) override {
    return manager_.HandleSignal(signal.connection_id, signal.signal_type, signal.data);
  }
  Status SendData(const std::string& connection_id,
                  std::span<const std::uint8_t> data) override {
    return manager_.SendData(connection_id, data);
  }
  void Configure(const std::vector<ICEServerConfig>& ice_servers) override {
    manager_.SetICEConfig(ice_servers);
  }

 private:
  const std::shared_ptr<RtcEngine> engine_;
  ConnectionManager manager_;
};

}  // namespace

std::unique_ptr<WebRtcSubsystem> MakeWebRtcSubsystem(const SessionServices& services,
                                                     std::shared_ptr<RtcEngine> engine) {
  return std::make_unique<RtcSubsystem>(services, std::move(engine));
}

}  // namespace lunvo::webrtc
