#include "wt_routing.h"

#include "log.h"
#include "protocol_records.h"

namespace lunvo {
namespace {

// Whether a DATA payload is addressed to a "wt:" identifier, from its first
// bytes only, so WebRTC data is parsed once, by its own handler.
bool IsWebTransportData(const SharedBytes& payload) {
  const auto p = payload.span();
  if (p.size() < 2) return false;
  const std::size_t id_len = (std::size_t{p[0]} << 8) | p[1];
  const std::size_t n = kWebTransportPrefix.size();
  return id_len >= n && p.size() >= 2 + n &&
         std::string_view(reinterpret_cast<const char*>(p.data() + 2), n) == kWebTransportPrefix;
}

void HandleStart(WTServer& server, const Frame& frame) {
  auto p = DecodeFrameRecord<WTStartPayload>(frame);
  if (!p) {
    log::Error("Error decoding WT_START", {{"error", p.error()}});
    return;
  }
  log::Info("WT_START", {{"port", p->port}});
  server.Start(p->port, p->key_path, p->host);
}

void HandleAdmit(WTServer& server, const Frame& frame) {
  auto p = DecodeFrameRecord<WTAdmitPayload>(frame);
  if (!p) {
    log::Error("Error decoding WT_ADMIT", {{"error", p.error()}});
    return;
  }
  server.Admit(p->connection_id);
}

// DISCONNECT of a "wt:" identifier; anything else goes on to `next`.
void HandleDisconnect(WTServer& server, const FrameHandler& next, const Frame& frame) {
  auto p = DecodeRecord<DisconnectPayload>(frame.payload.span());
  if (!p || !IsWebTransportId(p->connection_id)) {
    if (next) next(frame);
    return;
  }
  log::Info("DISCONNECT", {{"connectionId", p->connection_id}});
  server.Disconnect(p->connection_id);
}

void HandleData(WTServer& server, const FrameHandler& next, const Frame& frame) {
  if (!IsWebTransportData(frame.payload)) {
    if (next) next(frame);
    return;
  }
  auto d = ParseDataFrame(frame.payload);
  if (!d) {
    log::Error("Error parsing DATA frame", {{"error", d.error()}});
    return;
  }
  if (auto st = server.SendData(d->connection_id, std::move(d->data)); !st) {
    log::Error("Error sending data", {{"connectionId", d->connection_id}, {"error", st.error()}});
  }
}

}  // namespace

void InstallWebTransportRouting(SessionContext& session, WTServerSettings settings) {
  std::shared_ptr<WTServer> server = WTServer::Create(session.writer(), std::move(settings));
  session.AtTeardown([server] { server->Close(); });
  session.Handle(FrameType::kWtStart, [server](const Frame& f) { HandleStart(*server, f); });
  session.Handle(FrameType::kWtAdmit, [server](const Frame& f) { HandleAdmit(*server, f); });
  FrameHandler disconnect = session.Handle(FrameType::kDisconnect, nullptr);
  session.Handle(FrameType::kDisconnect, [server, disconnect](const Frame& f) {
    HandleDisconnect(*server, disconnect, f);
  });
  FrameHandler data = session.Handle(FrameType::kData, nullptr);
  session.Handle(FrameType::kData,
                 [server, data](const Frame& f) { HandleData(*server, data, f); });
}

}  // namespace lunvo
