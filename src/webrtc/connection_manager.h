// The WebRTC peer connections of one client session: the registry
// (ConnectionManager) and one peer connection with its data channel
// (PeerConn), with signalling relay, status reports, disconnect escalation,
// the data relay and flow control.
//
// Threads and locks. The session thread calls the manager. The stack's
// callbacks never wait for our locks nor for the host: state changes,
// channel events and received channels go to the connection's serial queue
// (one at a time, in order); received messages and local candidates go to
// the connection's queue towards the host (HostRelay), which the session's
// relay thread writes out, as it does the STATUS and FLOW frames: no thread
// but the relay (and the session thread for its own replies) waits for the
// host. Lock order: ConnectionManager::mu_,
// then PeerConn::mu_, then PeerConn::timer_mu_, then the FrameWriter's lock;
// the relay's lock is a leaf.
#pragma once

#include <atomic>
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
#include "host_relay.h"
#include "msgvalue.h"
#include "protocol.h"
#include "protocol_records.h"
#include "route_diagnostics.h"
#include "rtc_stack.h"
#include "timer_service.h"
#include "watermark.h"

namespace lunvo::webrtc {

class ConnectionManager;

// Bytes of received messages a connection may hold for the host before it
// fails: twice the largest message, about a second of the stack's top rate.
inline constexpr std::size_t kMaxPendingToHost = 32 * 1024 * 1024;
// Peer connections one session may hold at once.
inline constexpr std::size_t kMaxConnections = 256;

struct ConnectionOptions {
  // How long a connection may stay disconnected before it is failed.
  std::chrono::nanoseconds disconnect_timeout = std::chrono::seconds(15);
  // How long a connection may take from the end of its offer/answer
  // exchange (the answer set, or made) until its data channel opens before
  // it is failed. A connection whose checks never got an answer (every path
  // blocked, a TURN server that refuses the credential) stays "connecting"
  // in the stack for good: without this the host would wait for ever.
  // Counted from the exchange, not from CONNECT, so that a remote party who
  // takes its time to answer (a call that rings) is not failed; longer than
  // the stack's own 25 s for giving up a silent path, so that where the
  // stack does decide, its "connection failed" comes first.
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(30);
  // How long a connected connection may hold host messages in its channel
  // without any of them going on before it is failed ("no progress"). A
  // path that lets ICE's small checks through but drops the stack's
  // full-size packets (a small MTU: see docs/protocol.md) keeps the
  // connection "connected" while nothing arrives, for good.
  std::chrono::nanoseconds stall_timeout = std::chrono::seconds(15);
  std::size_t max_pending_to_host = kMaxPendingToHost;
  std::size_t max_connections = kMaxConnections;
};

// Flow control and size limits of the data relay.
inline constexpr std::uint64_t kBufferedAmountLowThreshold = 262144;
inline constexpr std::uint64_t kFlowPauseThreshold = 1048576;
inline constexpr std::size_t kMaxDataPayload = control::kMaxMessageSize;
// Identifiers with this prefix keep their disconnect timer running while
// messages arrive.
inline constexpr std::string_view kPairingPrefix = "pairing:";

// The default ICE server entry of a new session: five STUN URLs in one entry.
RtcConfiguration DefaultICEConfig();

// The "data" of a SIGNAL_IN "candidate": the candidate line, its media
// identification and its media line index in the fixed 16-bit form.
control::MsgValue CandidateSignalData(const RtcCandidate& candidate);
RtcIceServer ToRtcIceServer(const control::ICEServerConfig& server);

class PeerConn : public std::enable_shared_from_this<PeerConn> {
 public:
  PeerConn(std::string connection_id, bool initiator, control::FrameWriter& writer,
           std::shared_ptr<control::HostRelay::Queue> to_host, ConnectionManager& manager,
           std::shared_ptr<WorkGroup> group, ConnectionOptions options = {});
  PeerConn(const PeerConn&) = delete;
  PeerConn& operator=(const PeerConn&) = delete;
  ~PeerConn();

  // Handlers for the stack, bound to this connection by a weak reference.
  RtcPeerHandlers MakeHandlers();
  // Sets `pc`; called once, before the connection is published.
  void Attach(std::shared_ptr<RtcPeer> pc) { pc_ = std::move(pc); }
  RtcPeer& pc() const { return *pc_; }

  void Close();
  Status handleSignal(std::string_view signal_type, const control::MsgValue& data);
  Status SendData(std::span<const std::uint8_t> data);
  void setupDataChannel(std::shared_ptr<RtcDataChannel> channel);
  // Writes SIGNAL_IN at once (the offer and the answer, made on the
  // session thread, which waits for its own writes).
  void sendSignal(std::string_view signal_type, control::MsgValue data);
  // Queues STATUS behind what the host was already sent for this connection.
  void sendStatus(std::string_view status, std::string_view error);
  // Queues SIGNAL_IN "candidate"; runs on the stack's thread.
  void sendICECandidate(const RtcCandidate& candidate);

  // For tests: what the host was told about flow and whether a timer runs.
  bool PausedForTest();
  bool TimerPendingForTest();
  bool ConnectTimerPendingForTest();
  bool StallTimerPendingForTest();
  // For tests: stalls this connection's serial queue until the gate is
  // released, and counts the tasks waiting behind it.
  std::unique_ptr<QueueGate> HoldQueueForTest() { return queue_.HoldForTest(); }
  std::size_t QueuedTasksForTest() { return queue_.QueuedForTest(); }

 private:
  friend class ConnectionManager;

  void handleStateChange(RtcPeerState state);
  void onCandidate(std::optional<RtcCandidate> candidate);
  // Arms the connect deadline, once: when the offer/answer exchange is done.
  void startConnectTimer();
  void escalateConnect();
  void startDisconnectTimer();
  void cancelDisconnectTimer();
  // Stops and forgets the timer; under timer_mu_.
  void stopTimerLocked();
  // The expiry of the timer armed as `generation`.
  void escalateDisconnect(std::uint64_t generation);
  // The check for progress of what the host sent, armed once messages wait
  // in the channel; it fails the connection, or looks again later.
  void armStallCheck(std::chrono::nanoseconds delay);
  void checkProgress();
  void ignoreRemoteChannel(const std::shared_ptr<RtcDataChannel>& channel);
  void onChannelOpen();
  void onChannelMessage(std::span<const std::uint8_t> data);
  // The host fell too far behind with this connection's messages.
  void failBehindHost(const Error& error);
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
  control::FrameWriter& writer_;
  const std::shared_ptr<control::HostRelay::Queue> to_host_;
  ConnectionManager& manager_;
  std::shared_ptr<WorkGroup> group_;
  SerialQueue queue_;

  std::mutex mu_;
  std::shared_ptr<RtcDataChannel> dc_;
  // Every channel ever bound, so Close closes them all.
  std::vector<std::shared_ptr<RtcDataChannel>> channels_;
  bool dc_ready_ = false;
  bool closed_ = false;
  // The channel's buffered amount as Send reports it, and its low-threshold
  // event: FLOW pauses the host above kFlowPauseThreshold and resumes it
  // once the amount has fallen to kBufferedAmountLowThreshold.
  Watermark flow_{kFlowPauseThreshold, kBufferedAmountLowThreshold, [this] { sendFlow(true); },
                  [this] { sendFlow(false); }};
  candidateTally signaled_;
  bool ever_connected_ = false;
  int route_change_logs_ = 0;

  // The state the stack reported last, set on its thread before the change
  // is queued: an escalation that runs after a recovery was reported, but
  // before its handler ran, sees it.
  std::atomic<RtcPeerState> reported_state_{RtcPeerState::kNew};
  // Set once a received message could not be queued for the host.
  std::atomic<bool> behind_host_{false};
  // Set on the stack's thread when the channel reports open, before the
  // opening is queued: a connect deadline that expires in between sees it.
  std::atomic<bool> channel_opened_{false};
  // When the stack last reported the connection connected (steady clock),
  // and whether a progress check is armed.
  std::atomic<std::chrono::steady_clock::rep> connected_at_{0};
  std::atomic<bool> stall_check_armed_{false};
  // Local candidates gathered so far, and whether an empty gathering was
  // already reported.
  std::atomic<std::uint64_t> candidates_gathered_{0};
  std::atomic<bool> empty_gathering_logged_{false};

  // Guards the two timers apart from mu_, so that the message path,
  // which runs on the stack's thread, never waits for a caller that holds
  // mu_ across a call into the stack. Each arming has a generation of its
  // own; an expiry acts only while its generation is the armed one.
  struct ArmedTimer {
    TimerService::TimerId id;
    std::uint64_t generation;
  };
  std::mutex timer_mu_;
  std::optional<ArmedTimer> disconnect_timer_;
  // The connect deadline, armed once; cleared when it expires, when the
  // channel opens, or by Close.
  std::optional<TimerService::TimerId> connect_timer_;
  std::optional<TimerService::TimerId> stall_timer_;
  std::uint64_t timer_generation_ = 0;
  bool timer_closed_ = false;
};

class ConnectionManager {
 public:
  // Queues for the host through `relay`, the client session's, which
  // outlives the manager and is finished by its owner.
  ConnectionManager(control::FrameWriter& writer, control::HostRelay& relay, RtcEngine& engine,
                    RtcConfiguration ice_config = DefaultICEConfig(),
                    ConnectionOptions options = {});
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;
  ~ConnectionManager();

  void SetICEConfig(const std::vector<control::ICEServerConfig>& servers);
  Status CreateConnection(const std::string& connection_id, bool initiator,
                          const std::vector<control::ICEServerConfig>& servers);
  Status HandleSignal(const std::string& connection_id, std::string_view signal_type,
                      const control::MsgValue& data);
  Status SendData(const std::string& connection_id, std::span<const std::uint8_t> data);
  void RemoveConnection(const std::string& connection_id);
  // Closes every connection and waits until the work their events caused
  // has finished, so nothing of the session runs afterwards; the relay's
  // owner then writes what they queued for the host by finishing it. The
  // end of the manager's working life.
  void CloseAll();

  // Removes the entry only while it is still `conn`: a late event of a
  // replaced connection must not remove its successor.
  void RemoveConnectionIf(const std::string& connection_id, const PeerConn* conn);

  std::shared_ptr<PeerConn> Find(const std::string& connection_id);
  RtcConfiguration IceConfigForTest();
  std::size_t SizeForTest();
  // Waits until no task of this manager is queued or running.
  void WaitIdleForTest() { group_->Wait(); }

 private:
  control::FrameWriter& writer_;
  RtcEngine& engine_;
  control::HostRelay& relay_;
  std::shared_ptr<WorkGroup> group_ = std::make_shared<WorkGroup>();
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<PeerConn>> connections_;
  // Every connection made and still alive, registered or not (a failed
  // creation leaves one behind until its last event), for CloseAll.
  std::vector<std::weak_ptr<PeerConn>> made_;
  RtcConfiguration ice_config_;
  const ConnectionOptions options_;
};

}  // namespace lunvo::webrtc
