#include "session.h"

#include <array>
#include <cstdio>
#include <memory>
#include <new>
#include <string_view>

#include "big_endian.h"
#include "host_relay.h"
#include "log.h"
#include "protocol_records.h"

namespace lunvo::control {
namespace {

std::string HexType(std::uint8_t type) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", type);
  return buf;
}

// Whether a DATA payload is addressed to a "wt:" identifier, from its first
// bytes only: the route is known before the payload is parsed, so a payload
// that does not parse is reported by the subsystem it was meant for.
bool IsWebTransportData(const SharedBytes& payload) {
  const auto p = payload.span();
  if (p.size() < 2) return false;
  const std::size_t id_len = ReadBigEndian16(p.data());
  const std::size_t n = kWebTransportPrefix.size();
  return id_len >= n && p.size() >= 2 + n &&
         std::string_view(reinterpret_cast<const char*>(p.data() + 2), n) == kWebTransportPrefix;
}

// The session's subsystems and the one table that routes the host's frames
// to them. Each frame is decoded once, here. Destroyed in the teardown
// order: WebTransport, then WebRTC, then the relay, which writes what is
// left for the host before its thread ends.
class SessionRouter {
 public:
  SessionRouter(FrameWriter& writer, const SessionSubsystems& subsystems);
  SessionRouter(const SessionRouter&) = delete;
  SessionRouter& operator=(const SessionRouter&) = delete;

  // Runs the row of the frame's type, or logs an unknown type.
  void Dispatch(const Frame& frame);

 private:
  using Row = void (SessionRouter::*)(const Frame&);
  static const std::array<Row, 256>& Rows();

  void Ping(const Frame& frame);
  void AuthAgain(const Frame& frame);
  void Connect(const Frame& frame);
  void Disconnect(const Frame& frame);
  void SignalOut(const Frame& frame);
  void Data(const Frame& frame);
  void Config(const Frame& frame);
  void WtStart(const Frame& frame);
  void WtAdmit(const Frame& frame);

  FrameWriter& writer_;
  HostRelay relay_;
  std::unique_ptr<WebRtcSubsystem> webrtc_;
  std::unique_ptr<WebTransportSubsystem> webtransport_;
};

// WebRTC first, then WebTransport; torn down the other way round.
SessionRouter::SessionRouter(FrameWriter& writer, const SessionSubsystems& subsystems)
    : writer_(writer),
      relay_(writer),
      webrtc_(subsystems.webrtc(SessionServices{writer_, relay_})),
      webtransport_(subsystems.webtransport(SessionServices{writer_, relay_})) {}

const std::array<SessionRouter::Row, 256>& SessionRouter::Rows() {
  static const std::array<Row, 256> rows = [] {
    std::array<Row, 256> r{};
    auto set = [&r](FrameType type, Row handle) { r[static_cast<std::uint8_t>(type)] = handle; };
    set(FrameType::kPing, &SessionRouter::Ping);
    set(FrameType::kAuth, &SessionRouter::AuthAgain);
    set(FrameType::kConnect, &SessionRouter::Connect);
    set(FrameType::kSignalOut, &SessionRouter::SignalOut);
    set(FrameType::kConfig, &SessionRouter::Config);
    set(FrameType::kWtStart, &SessionRouter::WtStart);
    set(FrameType::kWtAdmit, &SessionRouter::WtAdmit);
    set(FrameType::kDisconnect, &SessionRouter::Disconnect);
    set(FrameType::kData, &SessionRouter::Data);
    return r;
  }();
  return rows;
}

void SessionRouter::Dispatch(const Frame& frame) {
  if (const Row row = Rows()[frame.type]) {
    (this->*row)(frame);
    return;
  }
  log::Warn("Unknown message type", {{"type", HexType(frame.type)}});
}

void SessionRouter::Ping(const Frame&) {
  (void)writer_.WriteFrame(FrameType::kPong, {});  // a failed PONG is not reported
}

void SessionRouter::AuthAgain(const Frame&) {
  log::Warn("Received AUTH frame after already authenticated, ignoring");
}

void SessionRouter::Connect(const Frame& frame) {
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
  if (st) st = webrtc_->Connect(*p);
  if (!st) {
    log::Error("Error creating connection",
               {{"connectionId", p->connection_id}, {"error", st.error()}});
    StatusPayload status{p->connection_id, std::string(kStatusFailed), st.error().text()};
    (void)writer_.WriteFrame(FrameType::kStatus, EncodeRecord(status));
  }
}

void SessionRouter::Disconnect(const Frame& frame) {
  auto p = DecodeFrameRecord<DisconnectPayload>(frame);
  if (!p) {
    log::Error("Error decoding DISCONNECT", {{"error", p.error()}});
    return;
  }
  log::Info("DISCONNECT", {{"connectionId", p->connection_id}});
  if (IsWebTransportId(p->connection_id)) {
    webtransport_->Disconnect(p->connection_id);
  } else {
    webrtc_->Disconnect(p->connection_id);
  }
}

void SessionRouter::SignalOut(const Frame& frame) {
  auto p = DecodeFrameRecord<SignalPayload>(frame);
  if (!p) {
    log::Error("Error decoding SIGNAL_OUT", {{"error", p.error()}});
    return;
  }
  if (auto st = webrtc_->Signal(*p); !st) {
    log::Error("Error handling signal",
               {{"connectionId", p->connection_id}, {"error", st.error()}});
  }
}

void SessionRouter::Data(const Frame& frame) {
  const bool to_webtransport = IsWebTransportData(frame.payload);
  auto d = ParseDataFrame(frame.payload);
  if (!d) {
    log::Error("Error parsing DATA frame", {{"error", d.error()}});
    return;
  }
  Status st = to_webtransport ? webtransport_->SendData(d->connection_id, std::move(d->data))
                              : webrtc_->SendData(d->connection_id, d->data.span());
  if (!st) {
    log::Error("Error sending data", {{"connectionId", d->connection_id}, {"error", st.error()}});
  }
}

void SessionRouter::Config(const Frame& frame) {
  auto p = DecodeFrameRecord<ConfigPayload>(frame);
  if (!p) {
    log::Error("Error decoding CONFIG", {{"error", p.error()}});
    return;
  }
  log::Info("CONFIG", {{"iceServers", p->ice_servers.size()}});
  webrtc_->Configure(p->ice_servers);
}

void SessionRouter::WtStart(const Frame& frame) {
  auto p = DecodeFrameRecord<WTStartPayload>(frame);
  if (!p) {
    log::Error("Error decoding WT_START", {{"error", p.error()}});
    return;
  }
  log::Info("WT_START", {{"port", p->port}});
  webtransport_->Start(*p);
}

void SessionRouter::WtAdmit(const Frame& frame) {
  auto p = DecodeFrameRecord<WTAdmitPayload>(frame);
  if (!p) {
    log::Error("Error decoding WT_ADMIT", {{"error", p.error()}});
    return;
  }
  webtransport_->Admit(p->connection_id);
}

// Handles one frame; running out of memory on the way ends the session
// instead of the process.
Status DispatchFrame(SessionRouter& router, const Frame& frame) {
  try {
    router.Dispatch(frame);
    return {};
  } catch (const std::bad_alloc&) {
    return Fail("out of memory handling a frame of type " + HexType(frame.type));
  }
}

}  // namespace

void sendAuthResult(FrameWriter& writer, bool success, std::string_view error) {
  AuthResultPayload result{success, std::string(error)};
  (void)writer.WriteFrame(FrameType::kAuthResult, EncodeRecord(result));
}

bool authenticateClient(FrameReader& reader, FrameWriter& writer, const AuthToken& token,
                        AuthGate* gate) {
  // Failure records are written once per interval when an outsider can
  // repeat them at will.
  const auto may_log = [gate] { return gate == nullptr || gate->MayLog(AuthGate::Clock::now()); };
  const auto deadline = gate ? gate->deadline() : AuthGate::Clock::duration(kAuthDeadline);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline).count();
  reader.SetDeadline(std::chrono::steady_clock::now() + deadline,
                     "no AUTH within " + std::to_string(ms) + " ms");
  auto frame = reader.ReadFrame();
  if (!frame) {
    if (may_log()) log::Error("Error reading auth frame", {{"error", frame.error()}});
    return false;
  }
  if (frame->type != static_cast<std::uint8_t>(FrameType::kAuth)) {
    if (may_log()) log::Error("First frame must be AUTH", {{"got", HexType(frame->type)}});
    sendAuthResult(writer, false, "first frame must be AUTH");
    return false;
  }
  auto auth = DecodeFrameRecord<AuthPayload>(*frame);
  if (!auth) {
    if (may_log()) log::Error("Error decoding AUTH payload", {{"error", auth.error()}});
    sendAuthResult(writer, false, "invalid AUTH payload");
    return false;
  }
  const bool match = token.Matches(auth->token);
  WipeSecret(auth->token);
  if (!match) {
    if (may_log()) log::Error("Authentication failed: invalid token");
    sendAuthResult(writer, false, "invalid token");
    return false;
  }
  log::Info("Client authenticated successfully");
  sendAuthResult(writer, true, "");
  return true;
}

bool handleConnection(UniqueFd conn, const AuthToken& token, const SessionSubsystems& subsystems,
                      AuthGate* gate) {
  // The teardown runs in the reverse order of these declarations: the
  // router (its subsystems, then its relay), which may still send frames
  // while the writer exists, then the writer, then the connection's close,
  // last, on every way out.
  const UniqueFd connection = std::move(conn);
  FrameWriter writer(connection.get());

  if (token.enabled()) {
    FrameReader first(connection.get(), &PreAuthPayloadRules());
    if (!authenticateClient(first, writer, token, gate)) {
      if (gate) gate->Failed(AuthGate::Clock::now());
      return false;
    }
    if (gate) gate->Succeeded();
  }

  FrameReader reader(connection.get(), &HostPayloadRules());
  SessionRouter router(writer, subsystems);
  for (;;) {
    auto frame = reader.ReadFrame();
    if (!frame) {
      log::Error("Error reading frame", {{"error", frame.error()}});
      break;
    }
    if (auto st = DispatchFrame(router, *frame); !st) {
      log::Error("Error handling frame", {{"error", st.error()}});
      break;
    }
  }
  // The teardown starts now: from here writes to the host give up in time.
  writer.SetDeadline(std::chrono::steady_clock::now() + kTeardownWriteTime);
  return true;
}

}  // namespace lunvo::control
