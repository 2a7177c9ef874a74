// A fake WebRTC stack behind the RtcEngine interface for unit tests.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtc_stack.h"

namespace lunvo::testing_rtc {
using namespace lunvo::webrtc;

struct FakeChannel : RtcDataChannel {
  mutable std::mutex mu;
  RtcDataChannelHandlers h;
  std::vector<std::vector<std::uint8_t>> sent;
  std::uint64_t buffered = 0;  // what Send reports after adding the message
  std::optional<Error> send_error;
  bool closed = false;
  std::string name = "data";

  std::string label() const override { return name; }
  void Bind(RtcDataChannelHandlers handlers, std::uint64_t) override {
    std::lock_guard lock(mu);
    h = std::move(handlers);
  }
  Result<std::uint64_t> Send(std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mu);
    if (send_error) return Fail(*send_error);
    sent.emplace_back(data.begin(), data.end());
    buffered += data.size();
    return buffered;
  }
  void Close() override {
    std::lock_guard lock(mu);
    closed = true;
  }
  // What the test says the transport made of it.
  SendProgress progress;
  SendProgress Progress() const override {
    std::lock_guard lock(mu);
    return progress;
  }
  void SetProgress(std::uint64_t waiting, std::chrono::steady_clock::time_point moved) {
    std::lock_guard lock(mu);
    progress = {waiting, moved};
  }
  bool IsClosed() {
    std::lock_guard lock(mu);
    return closed;
  }
  RtcDataChannelHandlers handlers() {
    std::lock_guard lock(mu);
    return h;
  }
};

struct FakePeer : RtcPeer {
  std::mutex mu;
  RtcPeerHandlers h;
  std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
  std::optional<Error> channel_error, offer_error, remote_error, candidate_error;
  std::vector<RtcDescription> remote;
  std::vector<RtcCandidate> candidates;
  int closes = 0;

  Result<std::shared_ptr<RtcDataChannel>> CreateDataChannel(std::string_view,
                                                            std::string_view) override {
    if (channel_error) return Fail(*channel_error);
    return std::shared_ptr<RtcDataChannel>(channel);
  }
  Result<RtcDescription> CreateOffer() override {
    if (offer_error) return Fail(*offer_error);
    return RtcDescription{"offer", "v=0 offer"};
  }
  Result<RtcDescription> CreateAnswer() override { return RtcDescription{"answer", "v=0 answer"}; }
  Status SetLocalDescription(const RtcDescription&) override { return {}; }
  Status SetRemoteDescription(const RtcDescription& d) override {
    if (remote_error) return Fail(*remote_error);
    remote.push_back(d);
    return {};
  }
  Status AddIceCandidate(const RtcCandidate& c) override {
    if (candidate_error) return Fail(*candidate_error);
    candidates.push_back(c);
    return {};
  }
  Result<RouteStatsReport> GetRouteStats() override { return RouteStatsReport{}; }
  // Like libwebrtc: the closed state is reported before Close returns.
  void Close() override {
    RtcPeerHandlers handlers;
    {
      std::lock_guard lock(mu);
      if (closes++ > 0) return;
      handlers = h;
    }
    if (handlers.on_state) handlers.on_state(RtcPeerState::kClosed);
    std::lock_guard lock(mu);
    h = {};
  }
  void State(RtcPeerState s) {
    RtcPeerHandlers handlers;
    {
      std::lock_guard lock(mu);
      handlers = h;
    }
    if (handlers.on_state) handlers.on_state(s);
  }
};

struct FakeEngine : RtcEngine {
  std::mutex mu;
  std::optional<Error> create_error;
  std::vector<std::shared_ptr<FakePeer>> peers;
  std::vector<RtcConfiguration> configs;
  std::function<void(FakePeer&)> prepare;

  Result<std::shared_ptr<RtcPeer>> CreatePeer(const RtcConfiguration& config,
                                              RtcPeerHandlers handlers) override {
    std::lock_guard lock(mu);
    configs.push_back(config);
    if (create_error) return Fail(*create_error);
    auto p = std::make_shared<FakePeer>();
    p->h = std::move(handlers);
    if (prepare) prepare(*p);
    peers.push_back(p);
    return std::shared_ptr<RtcPeer>(p);
  }
  std::shared_ptr<FakePeer> Peer(std::size_t i) {
    std::lock_guard lock(mu);
    return peers.at(i);
  }
};

}  // namespace lunvo::testing_rtc
