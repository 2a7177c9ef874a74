#include "rtc_routing.h"

#include <vector>

#include "connection_manager.h"
#include "log.h"
#include "protocol_records.h"

namespace lunvo {
namespace {

// Without an engine (a build without WebRTC) every CONNECT fails.
class NoEngine : public RtcEngine {
 public:
  Result<std::shared_ptr<RtcPeer>> CreatePeer(const RtcConfiguration&, RtcPeerHandlers) override {
    return Fail("no WebRTC stack in this build");
  }
};

void HandleConnect(ConnectionManager& manager, FrameWriter& writer, const Frame& frame) {
  auto p = DecodeFrameRecord<ConnectPayload>(frame);
  if (!p) {
    log::Error("Error decoding CONNECT", {{"error", p.error()}});
    return;
  }
  log::Info("CONNECT", {{"connectionId", p->connection_id}, {"initiator", p->initiator}});
  // An identifier too long for DATA could never carry a message: refuse it
  // up front, like the reserved prefix.
  Status st = CheckConnectionId(p->connection_id);
  if (st && IsWebTransportId(p->connection_id)) {
    st = Fail("connection ids starting \"wt:\" are reserved for WebTransport");
  }
  if (st) st = manager.CreateConnection(p->connection_id, p->initiator, p->ice_servers);
  if (!st) {
    log::Error("Error creating connection",
               {{"connectionId", p->connection_id}, {"error", st.error()}});
    StatusPayload status{p->connection_id, std::string(kStatusFailed), st.error().text()};
    (void)writer.WriteFrame(FrameType::kStatus, EncodeRecord(status));
  }
}

void HandleDisconnect(ConnectionManager& manager, const Frame& frame) {
  auto p = DecodeFrameRecord<DisconnectPayload>(frame);
  if (!p) {
    log::Error("Error decoding DISCONNECT", {{"error", p.error()}});
    return;
  }
  log::Info("DISCONNECT", {{"connectionId", p->connection_id}});
  manager.RemoveConnection(p->connection_id);
}

void HandleSignalOut(ConnectionManager& manager, const Frame& frame) {
  auto p = DecodeFrameRecord<SignalPayload>(frame);
  if (!p) {
    log::Error("Error decoding SIGNAL_OUT", {{"error", p.error()}});
    return;
  }
  if (auto st = manager.HandleSignal(p->connection_id, p->signal_type, p->data); !st) {
    log::Error("Error handling signal",
               {{"connectionId", p->connection_id}, {"error", st.error()}});
  }
}

void HandleData(ConnectionManager& manager, const Frame& frame) {
  auto d = ParseDataFrame(frame.payload);
  if (!d) {
    log::Error("Error parsing DATA frame", {{"error", d.error()}});
    return;
  }
  if (auto st = manager.SendData(d->connection_id, d->data.span()); !st) {
    log::Error("Error sending data", {{"connectionId", d->connection_id}, {"error", st.error()}});
  }
}

void HandleConfig(ConnectionManager& manager, const Frame& frame) {
  auto p = DecodeFrameRecord<ConfigPayload>(frame);
  if (!p) {
    log::Error("Error decoding CONFIG", {{"error", p.error()}});
    return;
  }
  log::Info("CONFIG", {{"iceServers", p->ice_servers.size()}});
  manager.SetICEConfig(p->ice_servers);
}

}  // namespace

void WebRtcExtension(SessionContext& session) {
  auto engine = DefaultRtcEngine();
  if (!engine) engine = std::make_shared<NoEngine>();
  InstallWebRtcRouting(session, std::move(engine));
}

void InstallWebRtcRouting(SessionContext& session, std::shared_ptr<RtcEngine> engine) {
  auto manager = std::make_shared<ConnectionManager>(session.writer(), *engine);
  session.AtTeardown([manager, engine] { manager->CloseAll(); });
  FrameWriter& writer = session.writer();
  session.Handle(FrameType::kConnect,
                 [manager, &writer](const Frame& f) { HandleConnect(*manager, writer, f); });
  session.Handle(FrameType::kDisconnect,
                 [manager](const Frame& f) { HandleDisconnect(*manager, f); });
  session.Handle(FrameType::kSignalOut,
                 [manager](const Frame& f) { HandleSignalOut(*manager, f); });
  session.Handle(FrameType::kData, [manager](const Frame& f) { HandleData(*manager, f); });
  session.Handle(FrameType::kConfig, [manager](const Frame& f) { HandleConfig(*manager, f); });
}

}  // namespace lunvo
