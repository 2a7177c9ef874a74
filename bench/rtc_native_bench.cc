// The baseline of the relay benchmark: two libwebrtc peer connections in one
// process, joined by a data channel, with nothing around them. It applies
// the sidecar's flow policy (stop sending above 1 MiB buffered, resume at
// 256 KiB) so that both sides of the comparison queue alike.
//
// Must run in a network namespace with a non-loopback interface (libwebrtc
// ignores loopback). Prints one JSON object:
//   {"connect_ms":..., "mbps_16k":..., "mbps_64k":..., "rtt_p50_us":..., "rtt_p99_us":...}
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/call/call_factory_interface.h"
#include "api/jsep.h"
#include "api/peer_connection_interface.h"
#include "api/rtc_event_log/rtc_event_log_factory.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "rtc_base/logging.h"
#include "rtc_base/ssl_adapter.h"
#include "rtc_base/thread.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kHigh = 1 << 20;
constexpr std::uint64_t kLow = 256 << 10;

struct Threads {
  std::unique_ptr<rtc::Thread> network = rtc::Thread::CreateWithSocketServer();
  std::unique_ptr<rtc::Thread> worker = rtc::Thread::Create();
  std::unique_ptr<rtc::Thread> signaling = rtc::Thread::Create();
};

class Peer;

// Receives messages, counts them and wakes the sender when the buffer drains.
struct Channel : webrtc::DataChannelObserver {
  rtc::scoped_refptr<webrtc::DataChannelInterface> dc;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::uint64_t received = 0;
  std::uint64_t messages = 0;
  bool echo = false;
  Clock::time_point last_message;
  // Written on the signaling thread; read by the sender without a hop, so
  // that waiting for it never needs the signaling thread.
  std::atomic<std::uint64_t> buffered{0};

  void OnStateChange() override {
    std::lock_guard lock(mu);
    open = dc->state() == webrtc::DataChannelInterface::kOpen;
    cv.notify_all();
  }
  void OnMessage(const webrtc::DataBuffer& buffer) override {
    if (echo) {
      dc->Send(buffer);
      return;
    }
    std::lock_guard lock(mu);
    received += buffer.size();
    ++messages;
    last_message = Clock::now();
    cv.notify_all();
  }
  void OnBufferedAmountChange(uint64_t) override {
    buffered = dc->buffered_amount();
    if (buffered <= kLow) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }
};

class Peer : public webrtc::PeerConnectionObserver {
 public:
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  Peer* other = nullptr;
  Channel channel;
  rtc::Thread* signaling = nullptr;

  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> dc) override {
    channel.dc = dc;
    dc->RegisterObserver(&channel);
    channel.OnStateChange();
  }
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  void OnIceCandidate(const webrtc::IceCandidateInterface* c) override {
    std::string text;
    c->ToString(&text);
    std::unique_ptr<webrtc::IceCandidateInterface> copy(
        webrtc::CreateIceCandidate(c->sdp_mid(), c->sdp_mline_index(), text, nullptr));
    signaling->PostTask([o = other, cand = std::shared_ptr<webrtc::IceCandidateInterface>(
                                        std::move(copy))] { o->pc->AddIceCandidate(cand.get()); });
  }
};

class SdpObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  std::function<void(webrtc::SessionDescriptionInterface*)> done;
  void OnSuccess(webrtc::SessionDescriptionInterface* d) override { done(d); }
  void OnFailure(webrtc::RTCError e) override {
    std::fprintf(stderr, "sdp failure: %s\n", e.message());
    std::exit(1);
  }
};

class SetObserver : public webrtc::SetSessionDescriptionObserver {
 public:
  void OnSuccess() override {}
  void OnFailure(webrtc::RTCError e) override {
    std::fprintf(stderr, "set failure: %s\n", e.message());
    std::exit(1);
  }
};

// Offer/answer between the two peers, all on the signaling thread.
void Negotiate(Peer& a, Peer& b) {
  a.signaling->PostTask([&a, &b] {
    auto offer_obs = rtc::make_ref_counted<SdpObserver>();
    offer_obs->done = [&a, &b](webrtc::SessionDescriptionInterface* offer) {
      std::string sdp;
      offer->ToString(&sdp);
      a.pc->SetLocalDescription(rtc::make_ref_counted<SetObserver>().get(), offer);
      b.pc->SetRemoteDescription(
          rtc::make_ref_counted<SetObserver>().get(),
          webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, sdp).release());
      auto answer_obs = rtc::make_ref_counted<SdpObserver>();
      answer_obs->done = [&a, &b](webrtc::SessionDescriptionInterface* answer) {
        std::string asdp;
        answer->ToString(&asdp);
        b.pc->SetLocalDescription(rtc::make_ref_counted<SetObserver>().get(), answer);
        a.pc->SetRemoteDescription(
            rtc::make_ref_counted<SetObserver>().get(),
            webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, asdp).release());
      };
      b.pc->CreateAnswer(answer_obs.get(), {});
    };
    a.pc->CreateOffer(offer_obs.get(), {});
  });
}

template <typename Pred>
void WaitOn(Channel& c, Pred pred) {
  std::unique_lock lock(c.mu);
  if (!c.cv.wait_for(lock, std::chrono::seconds(60), pred)) {
    std::fprintf(stderr, "timed out\n");
    std::exit(1);
  }
}

double Throughput(Peer& a, Peer& b, std::size_t size, std::uint64_t total) {
  std::vector<std::uint8_t> payload(size, 0x5a);
  const std::uint64_t start_bytes = b.channel.received;
  const std::uint64_t count = total / size;
  const auto start = Clock::now();
  std::uint64_t sent = 0;
  while (sent < count) {
    a.signaling->BlockingCall([&] {
      while (sent < count && a.channel.dc->buffered_amount() <= kHigh) {
        a.channel.dc->Send(webrtc::DataBuffer(rtc::CopyOnWriteBuffer(payload), true));
        ++sent;
      }
      a.channel.buffered = a.channel.dc->buffered_amount();
    });
    if (sent < count) {
      WaitOn(a.channel, [&] { return a.channel.buffered <= kLow; });
    }
  }
  WaitOn(b.channel, [&] { return b.channel.received - start_bytes >= count * size; });
  const double secs = std::chrono::duration<double>(b.channel.last_message - start).count();
  return static_cast<double>(count * size) / secs / 1e6;
}

std::vector<double> RoundTrip(Peer& a, Peer& b, int rounds) {
  b.channel.echo = true;
  std::vector<std::uint8_t> payload(64, 1);
  std::vector<double> us;
  for (int i = 0; i < rounds; ++i) {
    const std::uint64_t before = a.channel.messages;
    const auto t0 = Clock::now();
    a.signaling->BlockingCall(
        [&] { a.channel.dc->Send(webrtc::DataBuffer(rtc::CopyOnWriteBuffer(payload), true)); });
    WaitOn(a.channel, [&] { return a.channel.messages > before; });
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  b.channel.echo = false;
  std::sort(us.begin(), us.end());
  return us;
}

// The round trips as a JSON list of whole microseconds, for distributions.
std::string JsonList(const std::vector<double>& us) {
  std::string out = "[";
  for (std::size_t i = 0; i < us.size(); ++i) {
    if (i > 0) out += ",";
    out += std::to_string(static_cast<long>(us[i]));
  }
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200ull << 20;
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  rtc::InitializeSSL();
  Threads t;
  t.network->Start();
  t.worker->Start();
  t.signaling->Start();
  webrtc::PeerConnectionFactoryDependencies deps;
  deps.network_thread = t.network.get();
  deps.worker_thread = t.worker.get();
  deps.signaling_thread = t.signaling.get();
  deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
  deps.call_factory = webrtc::CreateCallFactory();
  deps.event_log_factory =
      std::make_unique<webrtc::RtcEventLogFactory>(deps.task_queue_factory.get());
  auto factory = webrtc::CreateModularPeerConnectionFactory(std::move(deps));

  Peer a, b;
  a.other = &b;
  b.other = &a;
  a.signaling = b.signaling = t.signaling.get();
  webrtc::PeerConnectionInterface::RTCConfiguration config;
  a.pc = factory->CreatePeerConnectionOrError(config, webrtc::PeerConnectionDependencies(&a))
             .MoveValue();
  b.pc = factory->CreatePeerConnectionOrError(config, webrtc::PeerConnectionDependencies(&b))
             .MoveValue();
  const auto t0 = Clock::now();
  webrtc::DataChannelInit init;
  init.protocol = "binary";
  a.channel.dc = a.pc->CreateDataChannelOrError("data", &init).MoveValue();
  a.channel.dc->RegisterObserver(&a.channel);
  Negotiate(a, b);
  WaitOn(a.channel, [&] { return a.channel.open; });
  WaitOn(b.channel, [&] { return b.channel.dc && b.channel.open; });
  const double connect_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

  const double mbps16 = Throughput(a, b, 16 << 10, total);
  const double mbps64 = Throughput(a, b, 64 << 10, total);
  const std::vector<double> rtt = RoundTrip(a, b, 2000);
  const double p50 = rtt[rtt.size() / 2], p99 = rtt[rtt.size() * 99 / 100];
  std::printf(
      "{\"connect_ms\": %.1f, \"mbps_16k\": %.1f, \"mbps_64k\": %.1f, \"rtt_p50_us\": %.0f, "
      "\"rtt_p99_us\": %.0f, \"rtt_us\": %s}\n",
      connect_ms, mbps16, mbps64, p50, p99, JsonList(rtt).c_str());
  std::fflush(stdout);
  a.pc->Close();
  b.pc->Close();
  std::_Exit(0);
}
