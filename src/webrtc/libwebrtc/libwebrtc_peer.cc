#include "libwebrtc_peer.h"

#include <utility>

#include "api/jsep.h"
#include "api/sctp_transport_interface.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "api/stats/rtcstats_objects.h"
#include "pc/media_session.h"
#include "libwebrtc_resolver.h"
#include "libwebrtc_sync_call.h"

namespace lunvo::webrtc::libwebrtc {
namespace {

using ::webrtc::PeerConnectionInterface;

RtcPeerState ToState(PeerConnectionInterface::PeerConnectionState s) {
  using S = PeerConnectionInterface::PeerConnectionState;
  switch (s) {
    case S::kNew:
      return RtcPeerState::kNew;
    case S::kConnecting:
      return RtcPeerState::kConnecting;
    case S::kConnected:
      return RtcPeerState::kConnected;
    case S::kDisconnected:
      return RtcPeerState::kDisconnected;
    case S::kFailed:
      return RtcPeerState::kFailed;
    case S::kClosed:
      return RtcPeerState::kClosed;
  }
  return RtcPeerState::kNew;
}

// ICE timing that the host relies on: a pair is reported disconnected after
// 5 s without anything received and failed after 25 s; checks and
// keepalives on a working pair every 2 s.
void SetIceTiming(PeerConnectionInterface::RTCConfiguration& rc) {
  rc.ice_connection_receiving_timeout = 5000;
  rc.ice_unwritable_timeout = 5000;
  rc.ice_inactive_timeout = 25000;
  rc.ice_check_interval_strong_connectivity = 2000;
  rc.stable_writable_connection_ping_interval_ms = 2000;
  // Not stun_candidate_keepalive_interval: this libwebrtc dereferences a
  // missing allocator session when it is set before gathering starts.
}

class CreateSdpObserver : public ::webrtc::CreateSessionDescriptionObserver {
 public:
  explicit CreateSdpObserver(std::shared_ptr<Completion<RtcDescription>> done)
      : done_(std::move(done)) {}
  void OnSuccess(::webrtc::SessionDescriptionInterface* desc) override {
    std::unique_ptr<::webrtc::SessionDescriptionInterface> owned(desc);
    RtcDescription d{owned->type(), {}};
    owned->ToString(&d.sdp);
    done_->Set(std::move(d));
  }
  void OnFailure(::webrtc::RTCError error) override { done_->Set(Fail(error.message())); }

 private:
  std::shared_ptr<Completion<RtcDescription>> done_;
};

class SetLocalObserver : public ::webrtc::SetLocalDescriptionObserverInterface {
 public:
  explicit SetLocalObserver(std::shared_ptr<Completion<void>> done) : done_(std::move(done)) {}
  void OnSetLocalDescriptionComplete(::webrtc::RTCError error) override {
    done_->Set(error.ok() ? Status{} : Status(Fail(error.message())));
  }

 private:
  std::shared_ptr<Completion<void>> done_;
};

class SetRemoteObserver : public ::webrtc::SetRemoteDescriptionObserverInterface {
 public:
  explicit SetRemoteObserver(std::shared_ptr<Completion<void>> done) : done_(std::move(done)) {}
  void OnSetRemoteDescriptionComplete(::webrtc::RTCError error) override {
    done_->Set(error.ok() ? Status{} : Status(Fail(error.message())));
  }

 private:
  std::shared_ptr<Completion<void>> done_;
};

Result<std::unique_ptr<::webrtc::SessionDescriptionInterface>> Parse(const RtcDescription& desc) {
  auto type = ::webrtc::SdpTypeFromString(desc.type);
  if (!type) return Fail("unknown description type " + desc.type);
  ::webrtc::SdpParseError error;
  auto parsed = ::webrtc::CreateSessionDescription(*type, desc.sdp, &error);
  if (!parsed) {
    return Fail("failed to parse " + desc.type +
                " SDP: " + (error.description.empty() ? std::string("empty") : error.description));
  }
  return parsed;
}

template <typename T>
T Value(const ::webrtc::RTCStatsMember<T>& m, T fallback = T()) {
  return m.is_defined() ? *m : fallback;
}

RouteStatsReport ToRouteStats(const ::webrtc::RTCStatsReport& report) {
  RouteStatsReport out;
  for (const ::webrtc::RTCStats& stats : report) {
    const std::string_view type = stats.type();
    if (type == ::webrtc::RTCLocalIceCandidateStats::kType ||
        type == ::webrtc::RTCRemoteIceCandidateStats::kType) {
      // The local and remote kinds share their members through this base,
      // whose own type tag cast_to would insist on.
      const auto& c = static_cast<const ::webrtc::RTCIceCandidateStats&>(stats);
      out.candidates.push_back({c.id(), std::string(type),
                                c.ip.is_defined() ? *c.ip : Value(c.address), Value(c.protocol),
                                Value(c.candidate_type), Value(c.relay_protocol)});
    } else if (type == ::webrtc::RTCIceCandidatePairStats::kType) {
      const auto& p = stats.cast_to<::webrtc::RTCIceCandidatePairStats>();
      IceCandidatePairStats pair;
      pair.id = p.id();
      pair.localCandidateId = Value(p.local_candidate_id);
      pair.remoteCandidateId = Value(p.remote_candidate_id);
      pair.state = Value(p.state);
      pair.nominated = Value(p.nominated);
      pair.bytesSent = Value(p.bytes_sent);
      pair.bytesReceived = Value(p.bytes_received);
      pair.timestamp = static_cast<double>(p.timestamp_us()) / 1000.0;
      pair.requestsSent = Value(p.requests_sent);
      pair.responsesReceived = Value(p.responses_received);
      pair.requestsReceived = Value(p.requests_received);
      out.candidatePairs.push_back(std::move(pair));
    } else if (type == ::webrtc::RTCTransportStats::kType) {
      const auto& t = stats.cast_to<::webrtc::RTCTransportStats>();
      out.transports.push_back({t.id(), Value(t.selected_candidate_pair_id)});
    }
  }
  return out;
}

class StatsObserver : public ::webrtc::RTCStatsCollectorCallback {
 public:
  explicit StatsObserver(std::shared_ptr<Completion<RouteStatsReport>> done)
      : done_(std::move(done)) {}
  void OnStatsDelivered(const rtc::scoped_refptr<const ::webrtc::RTCStatsReport>& report) override {
    done_->Set(ToRouteStats(*report));
  }

 private:
  std::shared_ptr<Completion<RouteStatsReport>> done_;
};

}  // namespace

Result<RouteStatsReport> Peer::GetRouteStats() {
  auto done = std::make_shared<Completion<RouteStatsReport>>();
  pc_->GetStats(rtc::make_ref_counted<StatsObserver>(done).get());
  return done->Wait("getting statistics");
}

Result<std::shared_ptr<Peer>> Peer::Create(::webrtc::PeerConnectionFactoryInterface& factory,
                                           rtc::Thread* signaling, MdnsResolver& mdns,
                                           const RtcConfiguration& config,
                                           RtcPeerHandlers handlers) {
  PeerConnectionInterface::RTCConfiguration rc;
  for (const auto& s : config.servers) {
    PeerConnectionInterface::IceServer server;
    server.urls = s.urls;
    server.username = s.username;
    server.password = s.credential;
    rc.servers.push_back(std::move(server));
  }
  SetIceTiming(rc);
  auto peer = std::make_shared<Peer>(signaling, std::move(handlers));
  ::webrtc::PeerConnectionDependencies deps(peer.get());
  deps.async_resolver_factory = MakeCandidateResolverFactory(mdns);
  auto pc = factory.CreatePeerConnectionOrError(rc, std::move(deps));
  if (!pc.ok()) return Fail(pc.error().message());
  peer->pc_ = pc.MoveValue();
  return peer;
}

namespace {

// On the signaling thread: what the SCTP transport enforces, and what the
// remote description announced (RFC 8841; libwebrtc reads a missing
// attribute as 65536).
std::optional<MessageSizeLimit> NegotiatedMessageSize(PeerConnectionInterface& pc) {
  auto sctp = pc.GetSctpTransport();
  if (!sctp) return std::nullopt;
  auto size = sctp->Information().MaxMessageSize();
  if (!size) return std::nullopt;
  MessageSizeLimit limit{static_cast<std::size_t>(*size), std::nullopt};
  if (const auto* remote = pc.remote_description()) {
    if (const auto* data = cricket::GetFirstSctpDataContentDescription(remote->description())) {
      if (data->max_message_size() >= 0) {
        limit.announced = static_cast<std::size_t>(data->max_message_size());
      }
    }
  }
  return limit;
}

}  // namespace

Peer::Peer(rtc::Thread* signaling, RtcPeerHandlers handlers)
    : signaling_(signaling), handlers_(std::move(handlers)) {}

// The observer (this object) must outlive the connection's last callback.
Peer::~Peer() {
  Close();
  pc_ = nullptr;
}

std::shared_ptr<DataChannel> Peer::Wrap(rtc::scoped_refptr<::webrtc::DataChannelInterface> ch) {
  rtc::scoped_refptr<PeerConnectionInterface> pc = pc_;
  auto wrapped = std::make_shared<DataChannel>(std::move(ch), signaling_, [pc] {
    return NegotiatedMessageSize(*pc);
  });
  std::lock_guard lock(mu_);
  channels_.push_back(wrapped);
  return wrapped;
}

Result<std::shared_ptr<RtcDataChannel>> Peer::CreateDataChannel(std::string_view label,
                                                                std::string_view protocol) {
  ::webrtc::DataChannelInit init;
  init.ordered = true;
  init.protocol = std::string(protocol);
  auto ch = pc_->CreateDataChannelOrError(std::string(label), &init);
  if (!ch.ok()) return Fail(ch.error().message());
  return std::shared_ptr<RtcDataChannel>(Wrap(ch.MoveValue()));
}

Result<RtcDescription> Peer::CreateDescription(bool offer) {
  auto done = std::make_shared<Completion<RtcDescription>>();
  auto observer = rtc::make_ref_counted<CreateSdpObserver>(done);
  PeerConnectionInterface::RTCOfferAnswerOptions options;
  if (offer) {
    pc_->CreateOffer(observer.get(), options);
  } else {
    pc_->CreateAnswer(observer.get(), options);
  }
  return done->Wait(offer ? "creating the offer" : "creating the answer");
}

Result<RtcDescription> Peer::CreateOffer() { return CreateDescription(true); }
Result<RtcDescription> Peer::CreateAnswer() { return CreateDescription(false); }

Status Peer::SetLocalDescription(const RtcDescription& desc) {
  auto parsed = Parse(desc);
  if (!parsed) return Fail(parsed.error());
  auto done = std::make_shared<Completion<void>>();
  pc_->SetLocalDescription(std::move(*parsed), rtc::make_ref_counted<SetLocalObserver>(done));
  return done->Wait("setting the local description");
}

Status Peer::SetRemoteDescription(const RtcDescription& desc) {
  auto parsed = Parse(desc);
  if (!parsed) return Fail(parsed.error());
  auto done = std::make_shared<Completion<void>>();
  pc_->SetRemoteDescription(std::move(*parsed), rtc::make_ref_counted<SetRemoteObserver>(done));
  return done->Wait("setting the remote description");
}

Status Peer::AddIceCandidate(const RtcCandidate& c) {
  ::webrtc::SdpParseError error;
  std::unique_ptr<::webrtc::IceCandidateInterface> candidate(
      ::webrtc::CreateIceCandidate(c.sdp_mid, c.sdp_mline_index, c.candidate, &error));
  if (!candidate) {
    return Fail("failed to parse candidate: " +
                (error.description.empty() ? std::string("empty") : error.description));
  }
  auto done = std::make_shared<Completion<void>>();
  pc_->AddIceCandidate(std::move(candidate), [done](::webrtc::RTCError e) {
    done->Set(e.ok() ? Status{} : Status(Fail(e.message())));
  });
  return done->Wait("adding the candidate");
}

void Peer::Close() {
  if (!pc_) return;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
  }
  // Reports the state closed through the observer before it returns.
  pc_->Close();
  std::vector<std::weak_ptr<DataChannel>> channels;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    handlers_ = {};
    channels.swap(channels_);
  }
  for (auto& weak : channels) {
    if (auto ch = weak.lock()) ch->Detach();
  }
}

void Peer::OnDataChannel(rtc::scoped_refptr<::webrtc::DataChannelInterface> channel) {
  auto wrapped = Wrap(std::move(channel));
  std::lock_guard lock(mu_);
  if (handlers_.on_data_channel) handlers_.on_data_channel(wrapped);
}

void Peer::OnConnectionChange(PeerConnectionInterface::PeerConnectionState state) {
  std::lock_guard lock(mu_);
  if (handlers_.on_state) handlers_.on_state(ToState(state));
}

void Peer::OnIceGatheringChange(PeerConnectionInterface::IceGatheringState state) {
  if (state != PeerConnectionInterface::kIceGatheringComplete) return;
  std::lock_guard lock(mu_);
  if (handlers_.on_candidate) handlers_.on_candidate(std::nullopt);
}

void Peer::OnIceCandidate(const ::webrtc::IceCandidateInterface* candidate) {
  RtcCandidate c;
  if (!candidate->ToString(&c.candidate)) return;
  c.sdp_mid = candidate->sdp_mid();
  c.sdp_mline_index = static_cast<std::uint16_t>(candidate->sdp_mline_index());
  std::lock_guard lock(mu_);
  if (handlers_.on_candidate) handlers_.on_candidate(std::move(c));
}

void Peer::OnIceSelectedCandidatePairChanged(const cricket::CandidatePairChangeEvent&) {
  std::lock_guard lock(mu_);
  if (handlers_.on_selected_pair_changed) handlers_.on_selected_pair_changed();
}

}  // namespace lunvo::webrtc::libwebrtc
