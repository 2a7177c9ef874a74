// The baseline of the relay benchmark: libwebrtc peer connections joined by
// a data channel, with nothing around them. It applies the sidecar's flow
// policy (stop sending above 1 MiB buffered, resume at 256 KiB) so that both
// sides of the comparison queue alike.
//
//   rtc_native_bench [BYTES]              both peers in this process
//   rtc_native_bench BYTES --offer FD     the offering peer; the answering
//   rtc_native_bench BYTES --answer FD    one runs in another process (in
//                                         another network namespace) at the
//                                         other end of the socket FD, which
//                                         carries the signalling and the
//                                         benchmark's own coordination
//
// Must run in a network namespace with a non-loopback interface (libwebrtc
// ignores loopback). The offering side (or the single process) prints one
// JSON object:
//   {"connect_ms":..., "mbps_16k":..., "mbps_64k":..., "rtt_p50_us":..., "rtt_p99_us":...}
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

// The other process, over a socket: messages of a kind and a text, each
// sent whole under a lock (libwebrtc's threads send candidates and
// notices), read by a thread of their own.
class Control {
 public:
  using Handler = std::function<void(const std::string& kind, const std::string& text)>;

  explicit Control(int fd) : fd_(fd) {}
  void Start(Handler handler) {
    reader_ = std::thread([this, handler = std::move(handler)] {
      for (;;) {
        std::string kind, text;
        if (!Read(kind) || !Read(text)) return;
        handler(kind, text);
      }
    });
    reader_.detach();  // ends with the process
  }
  void Send(const std::string& kind, const std::string& text = "") {
    std::lock_guard lock(mu_);
    Write(kind);
    Write(text);
  }

 private:
  bool Read(std::string& out) {
    std::uint32_t n = 0;
    if (!ReadAll(&n, sizeof n)) return false;
    out.resize(n);
    return ReadAll(out.data(), n);
  }
  bool ReadAll(void* p, std::size_t n) {
    auto* b = static_cast<char*>(p);
    while (n > 0) {
      const ssize_t r = ::read(fd_, b, n);
      if (r <= 0) return false;
      b += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  void Write(const std::string& s) {
    const auto n = static_cast<std::uint32_t>(s.size());
    WriteAll(&n, sizeof n);
    WriteAll(s.data(), s.size());
  }
  void WriteAll(const void* p, std::size_t n) {
    const auto* b = static_cast<const char*>(p);
    while (n > 0) {
      const ssize_t r = ::write(fd_, b, n);
      if (r <= 0) Die("control socket closed");
      b += r;
      n -= static_cast<std::size_t>(r);
    }
  }

  int fd_;
  std::mutex mu_;
  std::thread reader_;
};

struct Threads {
  std::unique_ptr<rtc::Thread> network = rtc::Thread::CreateWithSocketServer();
  std::unique_ptr<rtc::Thread> worker = rtc::Thread::Create();
  std::unique_ptr<rtc::Thread> signaling = rtc::Thread::Create();
};

// Receives messages, counts them and wakes the sender when the buffer drains.
struct Channel : ::webrtc::DataChannelObserver {
  rtc::scoped_refptr<::webrtc::DataChannelInterface> dc;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::uint64_t received = 0;
  std::uint64_t messages = 0;
  std::atomic<bool> echo{false};
  Clock::time_point last_message;
  // In the answering process: the byte count that completes a run, and
  // what to do then.
  std::uint64_t target = 0;
  std::function<void(Clock::time_point)> on_target;
  // Written on the signaling thread; read by the sender without a hop, so
  // that waiting for it never needs the signaling thread.
  std::atomic<std::uint64_t> buffered{0};

  void OnStateChange() override {
    std::lock_guard lock(mu);
    open = dc->state() == ::webrtc::DataChannelInterface::kOpen;
    cv.notify_all();
  }
  void OnMessage(const ::webrtc::DataBuffer& buffer) override {
    if (echo) {
      dc->Send(buffer);
      return;
    }
    std::function<void(Clock::time_point)> done;
    {
      std::lock_guard lock(mu);
      received += buffer.size();
      ++messages;
      last_message = Clock::now();
      if (target != 0 && received >= target) {
        target = 0;
        done = on_target;
      }
      cv.notify_all();
    }
    if (done) done(last_message);
  }
  void OnBufferedAmountChange(uint64_t) override {
    buffered = dc->buffered_amount();
    if (buffered <= kLow) {
      std::lock_guard lock(mu);
      cv.notify_all();
    }
  }
};

class Peer : public ::webrtc::PeerConnectionObserver {
 public:
  rtc::scoped_refptr<::webrtc::PeerConnectionInterface> pc;
  Channel channel;
  rtc::Thread* signaling = nullptr;
  // Where this peer's candidates go: the other peer, or the other process.
  std::function<void(const ::webrtc::IceCandidateInterface&)> on_candidate;

  void OnSignalingChange(::webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(rtc::scoped_refptr<::webrtc::DataChannelInterface> dc) override {
    channel.dc = dc;
    dc->RegisterObserver(&channel);
    channel.OnStateChange();
  }
  void OnIceGatheringChange(::webrtc::PeerConnectionInterface::IceGatheringState) override {}
  void OnIceCandidate(const ::webrtc::IceCandidateInterface* c) override { on_candidate(*c); }

  // Adds a candidate on the signaling thread.
  void AddCandidate(const std::string& mid, int mline, const std::string& line) {
    std::shared_ptr<::webrtc::IceCandidateInterface> cand(
        ::webrtc::CreateIceCandidate(mid, mline, line, nullptr));
    signaling->PostTask([this, cand] { pc->AddIceCandidate(cand.get()); });
  }
};

class SdpObserver : public ::webrtc::CreateSessionDescriptionObserver {
 public:
  std::function<void(::webrtc::SessionDescriptionInterface*)> done;
  void OnSuccess(::webrtc::SessionDescriptionInterface* d) override { done(d); }
  void OnFailure(::webrtc::RTCError e) override { Die(e.message()); }
};

class SetObserver : public ::webrtc::SetSessionDescriptionObserver {
 public:
  void OnSuccess() override {}
  void OnFailure(::webrtc::RTCError e) override { Die(e.message()); }
};

// Creates the offer (or the answer) on the signaling thread, sets it as the
// local description and hands its text to `done`.
void Describe(Peer& p, bool offer, std::function<void(std::string)> done) {
  p.signaling->PostTask([&p, offer, done = std::move(done)] {
    auto obs = rtc::make_ref_counted<SdpObserver>();
    obs->done = [&p, done](::webrtc::SessionDescriptionInterface* d) {
      std::string sdp;
      d->ToString(&sdp);
      p.pc->SetLocalDescription(rtc::make_ref_counted<SetObserver>().get(), d);
      done(std::move(sdp));
    };
    if (offer) {
      p.pc->CreateOffer(obs.get(), {});
    } else {
      p.pc->CreateAnswer(obs.get(), {});
    }
  });
}

void SetRemote(Peer& p, ::webrtc::SdpType type, const std::string& sdp) {
  p.pc->SetRemoteDescription(rtc::make_ref_counted<SetObserver>().get(),
                             ::webrtc::CreateSessionDescription(type, sdp).release());
}

template <typename Pred>
void WaitOn(Channel& c, Pred pred) {
  std::unique_lock lock(c.mu);
  if (!c.cv.wait_for(lock, std::chrono::seconds(120), pred)) Die("timed out");
}

// What the sending side needs of the receiving one, wherever it runs.
struct Receiver {
  // Arms the count of `bytes` more; `done` gets the time the last arrived.
  std::function<void(std::uint64_t bytes, std::function<void(Clock::time_point)> done)> expect;
  std::function<void(bool)> echo;  // returns once the receiver echoes (or stopped)
};

// Sends `total` bytes in messages of `size` with the flow policy; the
// receiver says when the last byte arrived.
double Throughput(Peer& a, Receiver& rx, std::size_t size, std::uint64_t total) {
  std::vector<std::uint8_t> payload(size, 0x5a);
  const std::uint64_t count = total / size;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Clock::time_point> last;
  rx.expect(count * size, [&](Clock::time_point t) {
    std::lock_guard lock(mu);
    last = t;
    cv.notify_all();
  });
  const auto start = Clock::now();
  std::uint64_t sent = 0;
  while (sent < count) {
    a.signaling->BlockingCall([&] {
      while (sent < count && a.channel.dc->buffered_amount() <= kHigh) {
        a.channel.dc->Send(::webrtc::DataBuffer(rtc::CopyOnWriteBuffer(payload), true));
        ++sent;
      }
      a.channel.buffered = a.channel.dc->buffered_amount();
    });
    if (sent < count) WaitOn(a.channel, [&] { return a.channel.buffered <= kLow; });
  }
  std::unique_lock lock(mu);
  if (!cv.wait_for(lock, std::chrono::seconds(120), [&] { return last.has_value(); })) {
    Die("timed out");
  }
  const double secs = std::chrono::duration<double>(*last - start).count();
  return static_cast<double>(count * size) / secs / 1e6;
}

std::vector<double> RoundTrip(Peer& a, Receiver& rx, int rounds) {
  rx.echo(true);
  std::vector<std::uint8_t> payload(64, 1);
  std::vector<double> us;
  for (int i = 0; i < rounds; ++i) {
    std::uint64_t before;
    {
      std::lock_guard lock(a.channel.mu);
      before = a.channel.messages;
    }
    const auto t0 = Clock::now();
    a.signaling->BlockingCall(
        [&] { a.channel.dc->Send(::webrtc::DataBuffer(rtc::CopyOnWriteBuffer(payload), true)); });
    WaitOn(a.channel, [&] { return a.channel.messages > before; });
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  rx.echo(false);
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

rtc::scoped_refptr<::webrtc::PeerConnectionFactoryInterface> MakeFactory(Threads& t) {
  t.network->Start();
  t.worker->Start();
  t.signaling->Start();
  ::webrtc::PeerConnectionFactoryDependencies deps;
  deps.network_thread = t.network.get();
  deps.worker_thread = t.worker.get();
  deps.signaling_thread = t.signaling.get();
  deps.task_queue_factory = ::webrtc::CreateDefaultTaskQueueFactory();
  deps.call_factory = ::webrtc::CreateCallFactory();
  deps.event_log_factory =
      std::make_unique<::webrtc::RtcEventLogFactory>(deps.task_queue_factory.get());
  return ::webrtc::CreateModularPeerConnectionFactory(std::move(deps));
}

void MakePeer(::webrtc::PeerConnectionFactoryInterface& factory, Threads& t, Peer& p) {
  p.signaling = t.signaling.get();
  ::webrtc::PeerConnectionInterface::RTCConfiguration config;
  p.pc = factory.CreatePeerConnectionOrError(config, ::webrtc::PeerConnectionDependencies(&p))
             .MoveValue();
}

void OpenChannel(Peer& a) {
  ::webrtc::DataChannelInit init;
  init.protocol = "binary";
  a.channel.dc = a.pc->CreateDataChannelOrError("data", &init).MoveValue();
  a.channel.dc->RegisterObserver(&a.channel);
}

// The measurements, from the offering peer, printed as one JSON line.
void Measure(Peer& a, Receiver& rx, std::uint64_t total, double connect_ms) {
  const double mbps16 = Throughput(a, rx, 16 << 10, total);
  const double mbps64 = Throughput(a, rx, 64 << 10, total);
  const std::vector<double> rtt = RoundTrip(a, rx, 2000);
  const double p50 = rtt[rtt.size() / 2], p99 = rtt[rtt.size() * 99 / 100];
  std::printf(
      "{\"connect_ms\": %.1f, \"mbps_16k\": %.1f, \"mbps_64k\": %.1f, \"rtt_p50_us\": %.0f, "
      "\"rtt_p99_us\": %.0f, \"rtt_us\": %s}\n",
      connect_ms, mbps16, mbps64, p50, p99, JsonList(rtt).c_str());
  std::fflush(stdout);
}

// Both peers here.
int RunPair(std::uint64_t total) {
  Threads t;
  auto factory = MakeFactory(t);
  Peer a, b;
  MakePeer(*factory, t, a);
  MakePeer(*factory, t, b);
  auto forward = [](Peer& to) {
    return [&to](const ::webrtc::IceCandidateInterface& c) {
      std::string line;
      c.ToString(&line);
      to.AddCandidate(c.sdp_mid(), c.sdp_mline_index(), line);
    };
  };
  a.on_candidate = forward(b);
  b.on_candidate = forward(a);
  const auto t0 = Clock::now();
  OpenChannel(a);
  Describe(a, true, [&](std::string offer) {
    SetRemote(b, ::webrtc::SdpType::kOffer, offer);
    Describe(b, false,
             [&](std::string answer) { SetRemote(a, ::webrtc::SdpType::kAnswer, answer); });
  });
  WaitOn(a.channel, [&] { return a.channel.open; });
  WaitOn(b.channel, [&] { return b.channel.dc && b.channel.open; });
  const double connect_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  Receiver rx{
      .expect =
          [&b](std::uint64_t bytes, std::function<void(Clock::time_point)> done) {
            std::lock_guard lock(b.channel.mu);
            b.channel.target = b.channel.received + bytes;
            b.channel.on_target = std::move(done);
          },
      .echo = [&b](bool on) { b.channel.echo = on; },
  };
  Measure(a, rx, total, connect_ms);
  a.pc->Close();
  b.pc->Close();
  std::_Exit(0);
}

void SendCandidate(Control& control, const ::webrtc::IceCandidateInterface& c) {
  std::string line;
  c.ToString(&line);
  control.Send("cand", c.sdp_mid() + "\n" + std::to_string(c.sdp_mline_index()) + "\n" + line);
}

void TakeCandidate(Peer& p, const std::string& text) {
  const std::size_t a = text.find('\n'), b = text.find('\n', a + 1);
  p.AddCandidate(text.substr(0, a), std::atoi(text.substr(a + 1, b - a - 1).c_str()),
                 text.substr(b + 1));
}

// The offering peer here, the answering one in the other process.
// One peer of a split run: its stack, and its candidates sent to the other
// process.
struct SplitPeer {
  Threads t;
  rtc::scoped_refptr<::webrtc::PeerConnectionFactoryInterface> factory = MakeFactory(t);
  Control control;
  Peer peer;
  explicit SplitPeer(int fd) : control(fd) {
    MakePeer(*factory, t, peer);
    peer.on_candidate = [this](const ::webrtc::IceCandidateInterface& c) {
      SendCandidate(control, c);
    };
  }
};

int RunOffer(std::uint64_t total, int fd) {
  SplitPeer split(fd);
  Control& control = split.control;
  Peer& a = split.peer;
  std::mutex mu;
  std::condition_variable cv;
  int acks = 0;
  std::function<void(Clock::time_point)> on_received;
  control.Start([&](const std::string& kind, const std::string& text) {
    if (kind == "answer") {
      a.signaling->PostTask([&a, text] { SetRemote(a, ::webrtc::SdpType::kAnswer, text); });
    } else if (kind == "cand") {
      TakeCandidate(a, text);
    } else if (kind == "received") {
      std::function<void(Clock::time_point)> done;
      {
        std::lock_guard lock(mu);
        done = std::move(on_received);
      }
      done(Clock::time_point(Clock::duration(std::stoll(text))));
    } else if (kind == "ack") {
      std::lock_guard lock(mu);
      ++acks;
      cv.notify_all();
    }
  });
  auto await_ack = [&](int before) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return acks > before; })) {
      Die("no answer from the other process");
    }
  };
  const auto t0 = Clock::now();
  OpenChannel(a);
  Describe(a, true, [&](std::string offer) { control.Send("offer", offer); });
  WaitOn(a.channel, [&] { return a.channel.open; });
  const double connect_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  Receiver rx{
      .expect =
          [&](std::uint64_t bytes, std::function<void(Clock::time_point)> done) {
            int before;
            {
              std::lock_guard lock(mu);
              on_received = std::move(done);
              before = acks;
            }
            control.Send("expect", std::to_string(bytes));
            await_ack(before);
          },
      .echo =
          [&](bool on) {
            int before;
            {
              std::lock_guard lock(mu);
              before = acks;
            }
            control.Send("echo", on ? "1" : "0");
            await_ack(before);
          },
  };
  Measure(a, rx, total, connect_ms);
  control.Send("bye");
  a.pc->Close();
  std::_Exit(0);
}

// The answering peer here: it answers, counts and echoes as told.
int RunAnswer(int fd) {
  SplitPeer split(fd);
  Control& control = split.control;
  Peer& b = split.peer;
  std::mutex mu;
  std::condition_variable cv;
  bool bye = false;
  control.Start([&](const std::string& kind, const std::string& text) {
    if (kind == "offer") {
      b.signaling->PostTask([&b, &control, text] {
        SetRemote(b, ::webrtc::SdpType::kOffer, text);
        Describe(b, false, [&control](std::string answer) { control.Send("answer", answer); });
      });
    } else if (kind == "cand") {
      TakeCandidate(b, text);
    } else if (kind == "expect") {
      {
        std::lock_guard lock(b.channel.mu);
        b.channel.target = b.channel.received + std::stoull(text);
        b.channel.on_target = [&control](Clock::time_point last) {
          control.Send("received", std::to_string(last.time_since_epoch().count()));
        };
      }
      control.Send("ack");
    } else if (kind == "echo") {
      b.channel.echo = text == "1";
      control.Send("ack");
    } else if (kind == "bye") {
      std::lock_guard lock(mu);
      bye = true;
      cv.notify_all();
    }
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return bye; });
  b.pc->Close();
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200ull << 20;
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  rtc::InitializeSSL();
  if (argc > 3 && std::strcmp(argv[2], "--offer") == 0) return RunOffer(total, std::atoi(argv[3]));
  if (argc > 3 && std::strcmp(argv[2], "--answer") == 0) return RunAnswer(std::atoi(argv[3]));
  return RunPair(total);
}
