#include "connection_manager.h"

#include <cmath>
#include <mutex>
#include <utility>

#include "log.h"

namespace lunvo::webrtc {
using control::EncodeRecord;
using control::FlowPayload;
using control::FrameType;
using control::FrameWriter;
using control::HostRelay;
using control::ICEServerConfig;
using control::kSignalAnswer;
using control::kSignalCandidate;
using control::kSignalOffer;
using control::kStatusClosed;
using control::kStatusConnected;
using control::kStatusDisconnected;
using control::kStatusFailed;
using control::MsgFixUint16;
using control::MsgMap;
using control::MsgValue;
using control::SignalPayload;
using control::StatusPayload;

namespace {

std::string Bool(bool v) { return v ? "true" : "false"; }

// The media line index travels as a float 64 from browsers' JSON; only that
// form is taken, truncated toward zero and kept to its low 16 bits.
std::uint16_t MLineIndexOf(const MsgValue* v) {
  const double* d = v ? std::get_if<double>(&v->v) : nullptr;
  if (!d) return 0;
  const double t = std::trunc(*d);
  if (!std::isfinite(t)) return 0;
  double m = std::fmod(t, 65536.0);
  if (m < 0) m += 65536.0;
  return static_cast<std::uint16_t>(m);
}

std::string TextOf(const MsgValue& map, std::string_view key) {
  const MsgValue* v = map.find(key);
  return v ? std::string(v->text()) : std::string();
}

}  // namespace

RtcConfiguration DefaultICEConfig() {
  RtcIceServer stun;
  stun.urls = {"stun:stun.l.google.com:19302", "stun:stun1.l.google.com:19302",
               "stun:stun2.l.google.com:19302", "stun:stun3.l.google.com:19302",
               "stun:stun4.l.google.com:19302"};
  return RtcConfiguration{{std::move(stun)}};
}

MsgValue CandidateSignalData(const RtcCandidate& candidate) {
  return MsgMap{{"candidate", candidate.candidate},
                {"sdpMid", candidate.sdp_mid},
                {"sdpMLineIndex", MsgFixUint16{candidate.sdp_mline_index}}};
}

RtcIceServer ToRtcIceServer(const ICEServerConfig& server) {
  return RtcIceServer{server.urls, server.username, server.credential};
}

// ---------------------------------------------------------------- PeerConn

PeerConn::PeerConn(std::string connection_id, bool initiator, FrameWriter& writer,
                   std::shared_ptr<HostRelay::Queue> to_host, ConnectionManager& manager,
                   std::shared_ptr<WorkGroup> group, ConnectionOptions options)
    : connection_id_(std::move(connection_id)),
      initiator_(initiator),
      options_(options),
      writer_(writer),
      to_host_(std::move(to_host)),
      manager_(manager),
      group_(group),
      queue_(TaskPool::Shared(), std::move(group)) {}

// The last reference may be dropped on a stack thread inside a callback;
// the stack objects are released on the pool instead, never from within
// their own callbacks.
PeerConn::~PeerConn() {
  if (pc_ || !channels_.empty()) {
    TaskPool::Shared().Post(
        [pc = std::move(pc_), channels = std::move(channels_), dc = std::move(dc_)] {});
  }
}

void PeerConn::PostTask(std::function<void(PeerConn&)> fn) {
  queue_.Post([self = shared_from_this(), fn = std::move(fn)] { fn(*self); });
}

void PeerConn::Post(void (PeerConn::*fn)()) {
  queue_.Post([self = shared_from_this(), fn] { ((*self).*fn)(); });
}

RtcPeerHandlers PeerConn::MakeHandlers() {
  std::weak_ptr<PeerConn> weak = weak_from_this();
  RtcPeerHandlers h;
  h.on_state = [weak](RtcPeerState state) {
    if (auto self = weak.lock()) {
      self->reported_state_ = state;
      self->PostTask([state](PeerConn& c) { c.handleStateChange(state); });
    }
  };
  h.on_candidate = [weak](std::optional<RtcCandidate> candidate) {
    if (auto self = weak.lock()) self->onCandidate(std::move(candidate));
  };
  h.on_data_channel = [weak](std::shared_ptr<RtcDataChannel> channel) {
    if (auto self = weak.lock()) {
      self->PostTask([channel = std::move(channel)](PeerConn& c) {
        if (c.initiator_) {
          c.ignoreRemoteChannel(channel);
          return;
        }
        log::Info("Received data channel",
                  {{"label", channel->label()}, {"connectionId", c.connection_id_}});
        c.setupDataChannel(channel);
      });
    }
  };
  h.on_selected_pair_changed = watchRouteChanges();
  return h;
}

void PeerConn::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  {
    // One critical section: no timer can be armed between the stop and the
    // mark that refuses every later arming.
    std::lock_guard timer_lock(timer_mu_);
    stopTimerLocked();
    for (auto* timer : {&connect_timer_, &stall_timer_}) {
      if (*timer) TimerService::Shared().Stop(**timer);
      timer->reset();
    }
    timer_closed_ = true;
  }
  for (auto& channel : channels_) channel->Close();
  pc_->Close();
}

// The initiator made the connection's only channel; one that the remote end
// opens besides it (perhaps unordered or unreliable) is not bound, so host
// DATA never goes astray on it.
void PeerConn::ignoreRemoteChannel(const std::shared_ptr<RtcDataChannel>& channel) {
  log::Warn("Ignoring data channel opened by the remote end",
            {{"connectionId", connection_id_}, {"label", channel->label()}});
  channel->Close();
}

// ------------------------------------------------------------- signalling

Status PeerConn::handleSignal(std::string_view signal_type, const MsgValue& data) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail("connection " + connection_id_ + " is closed");
  if (!data.map()) return Fail("signal data is not a map");

  if (signal_type == kSignalOffer) {
    RtcDescription offer{"offer", TextOf(data, "sdp")};
    signaled_.addSignaledSDP(offer.sdp);
    if (auto st = pc_->SetRemoteDescription(offer); !st) {
      return Fail(Error::Wrap("setting remote description (offer)", st.error()));
    }
    auto answer = pc_->CreateAnswer();
    if (!answer) return Fail(Error::Wrap("creating answer", answer.error()));
    if (auto st = pc_->SetLocalDescription(*answer); !st) {
      return Fail(Error::Wrap("setting local description (answer)", st.error()));
    }
    sendSignal(kSignalAnswer, MsgMap{{"type", answer->type}, {"sdp", answer->sdp}});
    startConnectTimer();
    return {};
  }
  if (signal_type == kSignalAnswer) {
    RtcDescription answer{"answer", TextOf(data, "sdp")};
    signaled_.addSignaledSDP(answer.sdp);
    if (auto st = pc_->SetRemoteDescription(answer); !st) {
      return Fail(Error::Wrap("setting remote description (answer)", st.error()));
    }
    startConnectTimer();
    return {};
  }
  if (signal_type == kSignalCandidate) {
    RtcCandidate c{TextOf(data, "candidate"), TextOf(data, "sdpMid"),
                   MLineIndexOf(data.find("sdpMLineIndex"))};
    signaled_.addSignaled(c.candidate);
    if (auto st = pc_->AddIceCandidate(c); !st) {
      return Fail(Error::Wrap("adding ICE candidate", st.error()));
    }
    return {};
  }
  return Fail("unknown signal type: " + std::string(signal_type));
}

void PeerConn::sendSignal(std::string_view signal_type, MsgValue data) {
  SignalPayload p{connection_id_, std::string(signal_type), std::move(data)};
  auto payload = EncodeRecord(p);
  if (auto st = writer_.WriteFrame(FrameType::kSignalIn, payload); !st) {
    log::Error("Error sending signal", {{"connectionId", connection_id_}, {"error", st.error()}});
  }
}

void PeerConn::sendStatus(std::string_view status, std::string_view error) {
  StatusPayload p{connection_id_, std::string(status), std::string(error)};
  to_host_->PushFrame(FrameType::kStatus, EncodeRecord(p), "Error sending status");
}

// Runs on the stack's thread. The end of gathering is not announced to the
// host; a gathering that found nothing at all is logged once, as the
// connection cannot work without candidates (a machine with loopback
// only, where the stack leaves loopback aside).
void PeerConn::onCandidate(std::optional<RtcCandidate> candidate) {
  if (candidate) {
    candidates_gathered_.fetch_add(1);
    sendICECandidate(*candidate);
    return;
  }
  if (candidates_gathered_.load() == 0 && !empty_gathering_logged_.exchange(true)) {
    PostTask([](PeerConn& c) {
      log::Warn("ICE gathering found no candidates", {{"connectionId", c.connection_id_}});
    });
  }
}

void PeerConn::sendICECandidate(const RtcCandidate& candidate) {
  SignalPayload p{connection_id_, std::string(kSignalCandidate), CandidateSignalData(candidate)};
  to_host_->PushFrame(FrameType::kSignalIn, EncodeRecord(p), "Error sending signal");
}

// ------------------------------------------------------------ state, timer

void PeerConn::handleStateChange(RtcPeerState state) {
  log::Info("Connection state changed",
            {{"connectionId", connection_id_}, {"state", RtcPeerStateName(state)}});
  switch (state) {
    case RtcPeerState::kConnected: {
      connected_at_ = std::chrono::steady_clock::now().time_since_epoch().count();
      cancelDisconnectTimer();
      {
        std::lock_guard lock(mu_);
        ever_connected_ = true;
      }
      PostCounted(TaskPool::Shared(), group_,
                  [self = shared_from_this()] { self->logRoute("at connect"); });
      break;
    }
    case RtcPeerState::kDisconnected:
      PostCounted(TaskPool::Shared(), group_,
                  [self = shared_from_this()] { self->logRoute("at disconnect"); });
      sendStatus(kStatusDisconnected, "");
      startDisconnectTimer();
      break;
    case RtcPeerState::kFailed:
      cancelDisconnectTimer();
      sendStatus(kStatusFailed, "connection failed");
      manager_.RemoveConnectionIf(connection_id_, this);
      break;
    case RtcPeerState::kClosed:
      cancelDisconnectTimer();
      sendStatus(kStatusClosed, "");
      manager_.RemoveConnectionIf(connection_id_, this);
      break;
    default:
      break;
  }
}

void PeerConn::startConnectTimer() {
  std::lock_guard lock(timer_mu_);
  if (timer_closed_ || connect_timer_) return;
  // The expiry only queues the escalation, in order with the channel's
  // opening.
  connect_timer_ =
      TimerService::Shared().Start(options_.connect_timeout, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->Post(&PeerConn::escalateConnect);
      });
}

// A connection that never gets through (every path blocked, a TURN server
// that refuses us) stays "connecting" in the stack for good. It is failed
// like one that stays disconnected.
void PeerConn::escalateConnect() {
  {
    std::lock_guard lock(timer_mu_);
    if (!connect_timer_) return;  // stopped meanwhile
    connect_timer_.reset();
  }
  if (channel_opened_.load()) return;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
  }
  log::Warn("Connect timeout, escalating to failed",
            {{"connectionId", connection_id_}, {"timeout", options_.connect_timeout}});
  sendStatus(kStatusFailed, "connect timeout");
  manager_.RemoveConnectionIf(connection_id_, this);
}

// Does nothing once the connection is closed: a disconnected state handled
// after Close must not leave a timer that nothing stops any more.
void PeerConn::startDisconnectTimer() {
  std::lock_guard lock(timer_mu_);
  if (timer_closed_) return;
  stopTimerLocked();
  const std::uint64_t generation = ++timer_generation_;
  // The expiry only queues the escalation, in order with the state changes.
  const TimerService::TimerId id = TimerService::Shared().Start(
      options_.disconnect_timeout, [weak = weak_from_this(), generation] {
        if (auto self = weak.lock()) {
          self->PostTask([generation](PeerConn& c) { c.escalateDisconnect(generation); });
        }
      });
  disconnect_timer_ = ArmedTimer{id, generation};
}

void PeerConn::cancelDisconnectTimer() {
  std::lock_guard lock(timer_mu_);
  stopTimerLocked();
}

void PeerConn::stopTimerLocked() {
  if (disconnect_timer_) {
    TimerService::Shared().Stop(disconnect_timer_->id);
    disconnect_timer_.reset();
  }
}

// The pool may run this long after the expiry: it acts only if its timer
// is still the armed one (not stopped, not replaced by a later arming) and
// the stack has not reported a recovery meanwhile.
void PeerConn::escalateDisconnect(std::uint64_t generation) {
  {
    std::lock_guard lock(timer_mu_);
    if (!disconnect_timer_ || disconnect_timer_->generation != generation) return;
    disconnect_timer_.reset();
  }
  if (reported_state_.load() != RtcPeerState::kDisconnected) return;
  log::Warn("Disconnect timeout, escalating to failed",
            {{"connectionId", connection_id_}, {"timeout", options_.disconnect_timeout}});
  sendStatus(kStatusFailed, "disconnect timeout");
  manager_.RemoveConnectionIf(connection_id_, this);
}

void PeerConn::armStallCheck(std::chrono::nanoseconds delay) {
  std::lock_guard lock(timer_mu_);
  if (timer_closed_ || stall_timer_) return;
  // The expiry only queues the check, in order with the state changes.
  stall_timer_ = TimerService::Shared().Start(delay, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->Post(&PeerConn::checkProgress);
  });
}

// The stack's state and the channel decide; the check runs on the serial
// queue, after every state change reported before it.
void PeerConn::checkProgress() {
  {
    std::lock_guard lock(timer_mu_);
    if (!stall_timer_) return;  // stopped by Close
    stall_timer_.reset();
  }
  std::shared_ptr<RtcDataChannel> dc;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    dc = dc_;
  }
  const RtcDataChannel::SendProgress progress =
      dc ? dc->Progress() : RtcDataChannel::SendProgress{};
  if (progress.waiting == 0) {
    // Nothing waits: the next DATA arms the check again. One that came in
    // between and found it still armed shows in a second look.
    stall_check_armed_ = false;
    if (!dc || dc->Progress().waiting == 0 || stall_check_armed_.exchange(true)) return;
  }
  const auto timeout = options_.stall_timeout;
  if (reported_state_.load() != RtcPeerState::kConnected) {
    // Disconnected: the disconnect escalation has it. The time counts
    // again from the recovery.
    armStallCheck(timeout);
    return;
  }
  const auto connected = std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(connected_at_.load()));
  const auto since = std::max(progress.moved, connected);
  const auto stalled = std::chrono::steady_clock::now() - since;
  if (stalled < timeout) {
    armStallCheck(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout - stalled));
    return;
  }
  log::Warn("No progress, escalating to failed",
            {{"connectionId", connection_id_},
             {"timeout", timeout},
             {"waiting", static_cast<std::int64_t>(progress.waiting)}});
  sendStatus(kStatusFailed, "no progress");
  manager_.RemoveConnectionIf(connection_id_, this);
}

bool PeerConn::StallTimerPendingForTest() {
  std::lock_guard lock(timer_mu_);
  return stall_timer_.has_value();
}

bool PeerConn::TimerPendingForTest() {
  std::lock_guard lock(timer_mu_);
  return disconnect_timer_.has_value();
}

bool PeerConn::ConnectTimerPendingForTest() {
  std::lock_guard lock(timer_mu_);
  return connect_timer_.has_value();
}

bool PeerConn::PausedForTest() {
  std::lock_guard lock(mu_);
  return flow_.paused();
}

// ------------------------------------------------------------ data channel

void PeerConn::setupDataChannel(std::shared_ptr<RtcDataChannel> channel) {
  {
    std::lock_guard lock(mu_);
    dc_ = channel;
    channels_.push_back(channel);
    // A channel that arrives after Close is closed at once.
    if (closed_) {
      channel->Close();
      return;
    }
  }
  std::weak_ptr<PeerConn> weak = weak_from_this();
  RtcDataChannelHandlers h;
  h.on_open = [weak] {
    if (auto self = weak.lock()) {
      self->channel_opened_ = true;
      self->Post(&PeerConn::onChannelOpen);
    }
  };
  h.on_message = [weak](std::span<const std::uint8_t> data, bool) {
    if (auto self = weak.lock()) self->onChannelMessage(data);
  };
  h.on_close = [weak] {
    if (auto self = weak.lock()) self->Post(&PeerConn::onChannelClose);
  };
  h.on_error = [weak](const Error& error) {
    if (auto self = weak.lock()) {
      self->PostTask([error](PeerConn& c) { c.onChannelError(error); });
    }
  };
  h.on_buffered_amount_low = [weak] {
    if (auto self = weak.lock()) {
      PostCounted(TaskPool::Shared(), self->group_, [self] { self->resumeFlow(); });
    }
  };
  // A host message the channel took but could not hand to the stack after
  // all: logged as a refused one is.
  h.on_send_failed = [weak](const Error& error) {
    if (auto self = weak.lock()) {
      log::Error("Error sending data", {{"connectionId", self->connection_id_}, {"error", error}});
    }
  };
  channel->Bind(std::move(h), kBufferedAmountLowThreshold);
}

// STATUS "connected" is queued before the messages that arrived with the
// channel (binding delivers them before the channel reports open), which
// are released only now.
void PeerConn::onChannelOpen() {
  log::Info("Data channel opened", {{"connectionId", connection_id_}});
  {
    std::lock_guard lock(mu_);
    dc_ready_ = true;
  }
  {
    std::lock_guard lock(timer_mu_);
    if (connect_timer_) {
      TimerService::Shared().Stop(*connect_timer_);
      connect_timer_.reset();
    }
  }
  sendStatus(kStatusConnected, "");
  to_host_->OpenData();
}

// Runs on the stack's thread, which must never wait for the host: the
// message is queued for the relay. A host that falls too far behind fails
// the connection; later messages are dropped with it.
void PeerConn::onChannelMessage(std::span<const std::uint8_t> data) {
  if (!std::string_view(connection_id_).starts_with(kPairingPrefix)) cancelDisconnectTimer();
  if (behind_host_.load()) return;
  if (auto st = to_host_->PushData(data); !st) {
    if (behind_host_.exchange(true)) return;
    log::Error("Error forwarding data", {{"connectionId", connection_id_}, {"error", st.error()}});
    PostTask([error = st.error()](PeerConn& c) { c.failBehindHost(error); });
  }
}

void PeerConn::failBehindHost(const Error& error) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
  }
  sendStatus(kStatusFailed, error.text());
  manager_.RemoveConnectionIf(connection_id_, this);
}

void PeerConn::onChannelClose() {
  log::Warn("Data channel closed", {{"connectionId", connection_id_}});
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
  }
  sendStatus(kStatusClosed, "data channel closed");
  manager_.RemoveConnectionIf(connection_id_, this);
}

void PeerConn::onChannelError(const Error& error) {
  log::Error("Data channel error", {{"connectionId", connection_id_}, {"error", error}});
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
  }
  sendStatus(kStatusFailed, "data channel error: " + error.text());
  manager_.RemoveConnectionIf(connection_id_, this);
}

Status PeerConn::SendData(std::span<const std::uint8_t> data) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail("connection " + connection_id_ + " is closed");
  if (!dc_ || !dc_ready_) {
    return Fail("data channel not ready for " + connection_id_ + " (dc=" + Bool(dc_ != nullptr) +
                ", ready=" + Bool(dc_ready_) + ")");
  }
  if (data.size() > kMaxDataPayload) {
    return Fail("message too large (" + std::to_string(data.size()) + " bytes, max " +
                std::to_string(kMaxDataPayload) +
                ") - application layer must chunk via sendRawBytes");
  }
  auto buffered = dc_->Send(data);
  if (!buffered) return Fail(buffered.error());
  // Messages wait in the channel now: whether they go on is checked later.
  if (*buffered > 0 && !stall_check_armed_.exchange(true)) armStallCheck(options_.stall_timeout);
  flow_.RiseTo(*buffered);  // FLOW pauses above the high mark
  return {};
}

// The channel's low-threshold event: its buffered amount fell to the low
// mark or below.
void PeerConn::resumeFlow() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  flow_.FallTo(kBufferedAmountLowThreshold);
}

// Queued, not written: it runs under mu_ (flow_'s turns), which must never
// wait for the host. The queue keeps FLOW frames in the order paused changed, and puts
// them ahead of received messages still waiting, which travel the other
// way and must not hold up the advice about the host's own sending.
void PeerConn::sendFlow(bool paused) {
  auto payload = EncodeRecord(FlowPayload{connection_id_, paused});
  to_host_->PushFrame(FrameType::kFlow, payload, "Error sending FLOW",
                      HostRelay::Queue::Order::kAheadOfMessages);
}

std::function<void()> PeerConn::watchRouteChanges() {
  std::weak_ptr<PeerConn> weak = weak_from_this();
  return [weak] {
    auto self = weak.lock();
    if (!self) return;
    PostCounted(TaskPool::Shared(), self->group_, [self] {
      bool log_it = false;
      {
        std::lock_guard lock(self->mu_);
        if (self->ever_connected_ && self->route_change_logs_ < 5) {
          ++self->route_change_logs_;
          log_it = true;
        }
      }
      if (log_it) self->logRoute("after the route changed");
    });
  };
}

// Runs on a task of its own; the stack is asked for statistics without mu_.
void PeerConn::logRoute(std::string_view reason) {
  candidateTally signaled;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    signaled = signaled_;
  }
  auto report = pc_->GetRouteStats();
  RouteStatsReport stats = report ? std::move(*report) : RouteStatsReport{};
  const SelectedCandidateIds ids = SelectedPairCandidateIds(stats);
  const std::string route =
      describeRoute(stats, ids.localCandidateId, ids.remoteCandidateId, signaled);
  const std::string message = "Route " + std::string(reason);
  // How this end reaches its TURN server, apart from the route text, which
  // names the relayed transport.
  const std::string relay_protocol =
      SelectedRelayProtocol(stats, ids.localCandidateId, ids.remoteCandidateId);
  if (relay_protocol.empty()) {
    log::Info(message, {{"connectionId", connection_id_}, {"route", route}});
  } else {
    log::Info(message, {{"connectionId", connection_id_},
                        {"route", route},
                        {"relayProtocol", relay_protocol}});
  }
}

// ------------------------------------------------------- ConnectionManager

ConnectionManager::ConnectionManager(FrameWriter& writer, HostRelay& relay, RtcEngine& engine,
                                     RtcConfiguration ice_config, ConnectionOptions options)
    : writer_(writer),
      engine_(engine),
      relay_(relay),
      ice_config_(std::move(ice_config)),
      options_(options) {}

ConnectionManager::~ConnectionManager() { CloseAll(); }

void ConnectionManager::SetICEConfig(const std::vector<ICEServerConfig>& servers) {
  std::unique_lock lock(mu_);
  RtcConfiguration config;
  for (const auto& s : servers) config.servers.push_back(ToRtcIceServer(s));
  ice_config_ = std::move(config);
}

Status ConnectionManager::CreateConnection(const std::string& connection_id, bool initiator,
                                           const std::vector<ICEServerConfig>& servers) {
  std::unique_lock lock(mu_);
  if (auto it = connections_.find(connection_id); it != connections_.end()) {
    it->second->Close();
    connections_.erase(it);
  }
  if (connections_.size() >= options_.max_connections) {
    return Fail("too many peer connections (limit " + std::to_string(options_.max_connections) +
                ")");
  }
  RtcConfiguration config;
  if (servers.empty()) {
    config = ice_config_;
  } else {
    for (const auto& s : servers) config.servers.push_back(ToRtcIceServer(s));
  }

  auto conn = std::make_shared<PeerConn>(
      connection_id, initiator, writer_,
      relay_.MakeQueue(connection_id, options_.max_pending_to_host), *this, group_, options_);
  std::erase_if(made_, [](const std::weak_ptr<PeerConn>& w) { return w.expired(); });
  made_.push_back(conn);
  auto pc = engine_.CreatePeer(config, conn->MakeHandlers());
  if (!pc) return Fail(Error::Wrap("creating PeerConnection", pc.error()));
  conn->Attach(*pc);

  if (initiator) {
    auto channel = conn->pc().CreateDataChannel("data", "binary");
    if (!channel) {
      conn->pc().Close();
      return Fail(Error::Wrap("creating data channel", channel.error()));
    }
    conn->setupDataChannel(*channel);
  }
  connections_[connection_id] = conn;

  if (initiator) {
    auto offer = conn->pc().CreateOffer();
    if (!offer) {
      conn->pc().Close();
      connections_.erase(connection_id);
      return Fail(Error::Wrap("creating offer", offer.error()));
    }
    if (auto st = conn->pc().SetLocalDescription(*offer); !st) {
      conn->pc().Close();
      connections_.erase(connection_id);
      return Fail(Error::Wrap("setting local description", st.error()));
    }
    conn->sendSignal(kSignalOffer, MsgMap{{"type", offer->type}, {"sdp", offer->sdp}});
  }
  return {};
}

std::shared_ptr<PeerConn> ConnectionManager::Find(const std::string& connection_id) {
  std::shared_lock lock(mu_);
  auto it = connections_.find(connection_id);
  return it == connections_.end() ? nullptr : it->second;
}

Status ConnectionManager::HandleSignal(const std::string& connection_id,
                                       std::string_view signal_type, const MsgValue& data) {
  auto conn = Find(connection_id);
  if (!conn) return Fail("no connection found for " + connection_id);
  return conn->handleSignal(signal_type, data);
}

Status ConnectionManager::SendData(const std::string& connection_id,
                                   std::span<const std::uint8_t> data) {
  auto conn = Find(connection_id);
  if (!conn) return Fail("no connection found for " + connection_id);
  return conn->SendData(data);
}

void ConnectionManager::RemoveConnection(const std::string& connection_id) {
  std::unique_lock lock(mu_);
  if (auto it = connections_.find(connection_id); it != connections_.end()) {
    it->second->Close();
    connections_.erase(it);
  }
}

void ConnectionManager::RemoveConnectionIf(const std::string& connection_id, const PeerConn* conn) {
  std::unique_lock lock(mu_);
  if (auto it = connections_.find(connection_id);
      it != connections_.end() && it->second.get() == conn) {
    it->second->Close();
    connections_.erase(it);
  }
}

void ConnectionManager::CloseAll() {
  std::vector<std::weak_ptr<PeerConn>> made;
  {
    std::unique_lock lock(mu_);
    for (auto& [id, conn] : connections_) conn->Close();
    connections_.clear();
    made.swap(made_);
  }
  // Those left unregistered by a failed creation: their timers too.
  for (auto& weak : made) {
    if (auto conn = weak.lock(); conn && conn->pc_) conn->Close();
  }
  group_->Wait();
}

RtcConfiguration ConnectionManager::IceConfigForTest() {
  std::shared_lock lock(mu_);
  return ice_config_;
}

std::size_t ConnectionManager::SizeForTest() {
  std::shared_lock lock(mu_);
  return connections_.size();
}

}  // namespace lunvo::webrtc
