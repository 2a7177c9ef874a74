// The WebRTC peer connections of one client session: the registry
// (ConnectionManager) and one peer connection with its data channel
// (PeerConn), with signalling relay, status reports, disconnect escalation,
// the data relay and flow control.
//
// Threads and locks. The session thread calls the manager. The stack's
// callbacks never wait for our locks: state changes, channel events and
// received channels go to the connection's serial queue (one at a time, in
// order); received messages and local candidates are written straight to
// the host, taking only the disconnect-timer lock, which is never held
// across a call into the stack. Lock order: ConnectionManager::mu_, then
// PeerConn::mu_, then PeerConn::timer_mu_, then the FrameWriter's lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "executor.h"
#include "msgvalue.h"
#include "protocol.h"
#include "protocol_records.h"
#include "route.h"
#include "rtc_peer.h"
#include "timer_service.h"

namespace lunvo {

class ConnectionManager;

struct ConnectionOptions {
  // How long a connection may stay disconnected before it is failed.
  std::chrono::nanoseconds disconnect_timeout = std::chrono::seconds(15);
};

// Flow control and size limits of the data relay.
inline constexpr std::uint64_t kBufferedAmountLowThreshold = 262144;
inline constexpr std::uint64_t kFlowPauseThreshold = 1048576;
inline constexpr std::size_t kMaxDataPayload = kMaxMessageSize;
// Identifiers with this prefix keep their disconnect timer running while
// messages arrive.
inline constexpr std::string_view kPairingPrefix = "pairing:";

// The default ICE server entry of a new session: five STUN URLs in one entry.
RtcConfiguration DefaultICEConfig();

// The "data" of a SIGNAL_IN "candidate": the candidate line, its media
// identification and its media line index in the fixed 16-bit form.
MsgValue CandidateSignalData(const RtcCandidate& candidate);
RtcIceServer ToRtcIceServer(const ICEServerConfig& server);

class PeerConn : public std::enable_shared_from_this<PeerConn> {
 public:
  PeerConn(std::string connection_id, bool initiator, FrameWriter& writer,
           ConnectionManager& manager, std::shared_ptr<WorkGroup> group,
           ConnectionOptions options = {});
  PeerConn(const PeerConn&) = delete;
  PeerConn& operator=(const PeerConn&) = delete;
  ~PeerConn();

  const std::string& connectionID() const { return connection_id_; }
  bool initiator() const { return initiator_; }

  // Handlers for the stack, bound to this connection by a weak reference.
  RtcPeerHandlers MakeHandlers();
  // Sets `pc`; called once, before the connection is published.
  void Attach(std::shared_ptr<RtcPeer> pc) { pc_ = std::move(pc); }
  RtcPeer& pc() const { return *pc_; }

  void Close();
  Status handleSignal(std::string_view signal_type, const MsgValue& data);
  Status SendData(std::span<const std::uint8_t> data);
  void setupDataChannel(std::shared_ptr<RtcDataChannel> channel);
  void sendSignal(std::string_view signal_type, MsgValue data);
  void sendStatus(std::string_view status, std::string_view error);
  void sendICECandidate(const RtcCandidate& candidate);

  // For tests: what the host was told about flow and whether a timer runs.
  bool pausedForTest();
  bool timerPendingForTest();

 private:
  friend class ConnectionManager;

  void handleStateChange(RtcPeerState state);
  void startDisconnectTimer();
  void cancelDisconnectTimer();
  void escalateDisconnect();
  void onChannelOpen();
  void onChannelMessage(std::span<const std::uint8_t> data);
  void onChannelClose();
  void onChannelError(const Error& error);
  void resumeFlow();
  void sendFlow(bool paused);
  void logRoute(std::string_view reason);
  // The handler of selected-pair changes: logs the route after the change,
  // at most five times, once the connection has been connected.
  std::function<void()> watchRouteChanges();
  // Runs `fn` on this connection's serial queue, keeping it alive until then.
  void Post(void (PeerConn::*fn)());
  void PostTask(std::function<void(PeerConn&)> fn);

  const std::string connection_id_;
  const bool initiator_;
  const ConnectionOptions options_;
  std::shared_ptr<RtcPeer> pc_;
  FrameWriter& writer_;
  ConnectionManager& manager_;
  std::shared_ptr<WorkGroup> group_;
  SerialQueue queue_;

  std::mutex mu_;
  std::shared_ptr<RtcDataChannel> dc_;
  // Every channel ever bound, so Close closes them all.
  std::vector<std::shared_ptr<RtcDataChannel>> channels_;
  bool dc_ready_ = false;
  bool closed_ = false;
  bool paused_ = false;
  candidateTally signaled_;
  bool ever_connected_ = false;
  int route_change_logs_ = 0;

  // Guards the disconnect timer apart from mu_, so that the message path,
  // which runs on the stack's thread, never waits for a caller that holds
  // mu_ across a call into the stack.
  std::mutex timer_mu_;
  std::optional<TimerService::TimerId> disconnect_timer_;
  bool timer_closed_ = false;
};

class ConnectionManager {
 public:
  ConnectionManager(FrameWriter& writer, RtcEngine& engine,
                    RtcConfiguration ice_config = DefaultICEConfig(),
                    ConnectionOptions options = {});
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;
  ~ConnectionManager();

  void SetICEConfig(const std::vector<ICEServerConfig>& servers);
  Status CreateConnection(const std::string& connection_id, bool initiator,
                          const std::vector<ICEServerConfig>& servers);
  Status HandleSignal(const std::string& connection_id, std::string_view signal_type,
                      const MsgValue& data);
  Status SendData(const std::string& connection_id, std::span<const std::uint8_t> data);
  void RemoveConnection(const std::string& connection_id);
  // Closes every connection, then waits until the work their events caused
  // has finished, so nothing of the session runs afterwards.
  void CloseAll();

  // Removes the entry only while it is still `conn`: a late event of a
  // replaced connection must not remove its successor.
  void RemoveConnectionIf(const std::string& connection_id, const PeerConn* conn);

  std::shared_ptr<PeerConn> Find(const std::string& connection_id);
  RtcConfiguration iceConfigForTest();
  std::size_t sizeForTest();
  // Waits until no task of this manager is queued or running.
  void waitIdleForTest() { group_->Wait(); }

 private:
  FrameWriter& writer_;
  RtcEngine& engine_;
  std::shared_ptr<WorkGroup> group_ = std::make_shared<WorkGroup>();
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<PeerConn>> connections_;
  RtcConfiguration ice_config_;
  const ConnectionOptions options_;
};

}  // namespace lunvo
