// One libwebrtc peer connection behind RtcPeer, and its observer.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "api/peer_connection_interface.h"
#include "libwebrtc_data_channel.h"
#include "mdns_resolver.h"
#include "rtc_stack.h"

namespace lunvo::webrtc::libwebrtc {

class Peer : public RtcPeer,
             public std::enable_shared_from_this<Peer>,
             private ::webrtc::PeerConnectionObserver {
 public:
  // The remote candidates' ".local" names are resolved by `mdns`.
  static Result<std::shared_ptr<Peer>> Create(::webrtc::PeerConnectionFactoryInterface& factory,
                                              rtc::Thread* signaling, MdnsResolver& mdns,
                                              const RtcConfiguration& config,
                                              RtcPeerHandlers handlers);
  Peer(rtc::Thread* signaling, RtcPeerHandlers handlers);
  ~Peer() override;

  Result<std::shared_ptr<RtcDataChannel>> CreateDataChannel(std::string_view label,
                                                            std::string_view protocol) override;
  Result<RtcDescription> CreateOffer() override;
  Result<RtcDescription> CreateAnswer() override;
  Status SetLocalDescription(const RtcDescription& desc) override;
  Status SetRemoteDescription(const RtcDescription& desc) override;
  Status AddIceCandidate(const RtcCandidate& candidate) override;
  Result<RouteStatsReport> GetRouteStats() override;
  void Close() override;

 private:
  void OnSignalingChange(::webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<::webrtc::DataChannelInterface> channel) override;
  void OnConnectionChange(::webrtc::PeerConnectionInterface::PeerConnectionState state) override;
  void OnIceGatheringChange(::webrtc::PeerConnectionInterface::IceGatheringState state) override;
  void OnIceCandidate(const ::webrtc::IceCandidateInterface* candidate) override;
  void OnIceSelectedCandidatePairChanged(const cricket::CandidatePairChangeEvent&) override;

  std::shared_ptr<DataChannel> Wrap(rtc::scoped_refptr<::webrtc::DataChannelInterface> channel);
  Result<RtcDescription> CreateDescription(bool offer);

  rtc::Thread* const signaling_;
  rtc::scoped_refptr<::webrtc::PeerConnectionInterface> pc_;

  std::mutex mu_;  // held while a handler runs, so Close waits it out
  RtcPeerHandlers handlers_;
  bool closed_ = false;
  std::vector<std::weak_ptr<DataChannel>> channels_;
};

}  // namespace lunvo::webrtc::libwebrtc
