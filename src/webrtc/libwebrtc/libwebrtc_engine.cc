#include "libwebrtc_engine.h"

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>

#include "api/call/call_factory_interface.h"
#include "api/peer_connection_interface.h"
#include "api/rtc_event_log/rtc_event_log_factory.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "library_log.h"
#include "log.h"
#include "libwebrtc_peer.h"
#include "rtc_base/logging.h"
#include "rtc_base/ssl_adapter.h"
#include "rtc_base/thread.h"

namespace lunvo::webrtc::libwebrtc {
namespace {

// This libwebrtc formats every log statement, of every severity, as soon as
// a single sink is registered: its test for a statement that nobody wants
// ("IsNoop") answers "no" whenever its list of sinks is not empty, before
// it looks at the sinks' severities. Under load the network thread then
// spends a sixth of its time formatting verbose lines for nothing. The
// flag it reads is a private static member; an explicit instantiation may
// name it (the language's one sanctioned way in), so the engine can clear
// it again once its sink, which takes warnings and errors only, is in. Its
// effect: statements below the debug and sink severities are skipped, and
// the sink still gets every line at its severity, since the sinks are
// walked whatever the flag says.
std::atomic<bool>* LogStreamsEmptyFlag();
template <std::atomic<bool>* Flag>
struct LogStreamsEmptyAccess {
  friend std::atomic<bool>* LogStreamsEmptyFlag() { return Flag; }
};
template struct LogStreamsEmptyAccess<&rtc::LogMessage::streams_empty_>;

// The stack's own lines become JSON records, warnings and errors only;
// nothing of it reaches standard error. Its lines name addresses, which are
// replaced by their class. A location that repeats itself (some warnings
// come once per packet under load, on the network thread) is held to a
// few lines a second; what was held back is counted.
class JsonLogSink : public rtc::LogSink {
 public:
  void OnLogMessage(const std::string& message) override {
    const auto verdict = limiter_.Admit(message, LibraryLineLimiter::Clock::now());
    if (!verdict.pass) return;
    if (verdict.held_back > 0) {
      log::Warn("Library log lines held back",
                {{"source", LibraryLineLimiter::Location(message)},
                 {"count", verdict.held_back}});
    }
    log::LibraryLine(ScrubAddresses(message));
  }

 private:
  LibraryLineLimiter limiter_;
};

class Engine : public RtcEngine {
 public:
  Engine() {
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    rtc::LogMessage::SetLogToStderr(false);
    rtc::LogMessage::AddLogToStream(&sink_, rtc::LS_WARNING);
    SkipUnwantedLogStatements();
    rtc::InitializeSSL();

    network_ = rtc::Thread::CreateWithSocketServer();
    network_->SetName("rtc-network", nullptr);
    network_->Start();
    worker_ = rtc::Thread::Create();
    worker_->SetName("rtc-worker", nullptr);
    worker_->Start();
    signaling_ = rtc::Thread::Create();
    signaling_->SetName("rtc-signaling", nullptr);
    signaling_->Start();

    ::webrtc::PeerConnectionFactoryDependencies deps;
    deps.network_thread = network_.get();
    deps.worker_thread = worker_.get();
    deps.signaling_thread = signaling_.get();
    deps.task_queue_factory = ::webrtc::CreateDefaultTaskQueueFactory();
    deps.call_factory = ::webrtc::CreateCallFactory();
    deps.event_log_factory =
        std::make_unique<::webrtc::RtcEventLogFactory>(deps.task_queue_factory.get());
    factory_ = ::webrtc::CreateModularPeerConnectionFactory(std::move(deps));
  }

  Result<std::shared_ptr<RtcPeer>> CreatePeer(const RtcConfiguration& config,
                                              RtcPeerHandlers handlers) override {
    if (!factory_) return Fail("the WebRTC factory could not be created");
    auto peer = Peer::Create(*factory_, signaling_.get(), MdnsResolver::Shared(), config,
                             std::move(handlers));
    if (!peer) return Fail(peer.error());
    return std::shared_ptr<RtcPeer>(*peer);
  }

 private:
  JsonLogSink sink_;
  std::unique_ptr<rtc::Thread> network_;
  std::unique_ptr<rtc::Thread> worker_;
  std::unique_ptr<rtc::Thread> signaling_;
  rtc::scoped_refptr<::webrtc::PeerConnectionFactoryInterface> factory_;
};

}  // namespace

void SkipUnwantedLogStatements() { LogStreamsEmptyFlag()->store(true, std::memory_order_relaxed); }

namespace {

// Starts the stack on the first peer connection, not at start-up: its
// threads then run in a session, after the process's signal mask is set,
// and a sidecar that never sees a CONNECT spends no descriptors on it.
class LazyEngine : public RtcEngine {
 public:
  Result<std::shared_ptr<RtcPeer>> CreatePeer(const RtcConfiguration& config,
                                              RtcPeerHandlers handlers) override {
    std::call_once(once_, [this] {
      RaiseOpenFileLimit();
      engine_ = std::make_unique<Engine>();
    });
    return engine_->CreatePeer(config, std::move(handlers));
  }

 private:
  std::once_flag once_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace

std::shared_ptr<RtcEngine> WebRtcEngine() {
  // Never destroyed: peer connections may still be closing at exit, and the
  // stack's threads must outlive them.
  static std::shared_ptr<RtcEngine>* engine =
      new std::shared_ptr<RtcEngine>(std::make_shared<LazyEngine>());
  return *engine;
}

void RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur >= lim.rlim_max) return;
  const rlim_t before = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    log::Warn("Could not raise the open-file limit",
              {{"error", Error::FromErrno("setrlimit", errno)}});
    return;
  }
  log::Debug("Open-file limit raised", {{"from", static_cast<std::uint64_t>(before)},
                                        {"to", static_cast<std::uint64_t>(lim.rlim_max)}});
}

}  // namespace lunvo::webrtc::libwebrtc
