// The libwebrtc adapter (src/webrtc/libwebrtc/) against the real stack: two peer connections
// in one process, each on a stack of its own (threads and factory), joined
// over the test's namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/call/call_factory_interface.h"
#include "api/peer_connection_interface.h"
#include "api/rtc_event_log/rtc_event_log_factory.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "fake_mdns_responder.h"
#include "netns.h"
#include "libwebrtc_peer.h"
#include "rtc_base/logging.h"
#include "rtc_base/ssl_adapter.h"
#include "rtc_base/thread.h"

namespace lunvo::testing_rtc {
using namespace lunvo::webrtc;
using namespace lunvo::webrtc::libwebrtc;
namespace {

using namespace std::chrono_literals;

// A latch that many threads may wait on.
class Flag {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// One set of stack threads and its factory, as the program's engine makes
// them. Like the engine's, they are never destroyed (the library's objects
// are made and ended on its side only).
struct Stack {
  std::unique_ptr<rtc::Thread> network = rtc::Thread::CreateWithSocketServer();
  std::unique_ptr<rtc::Thread> worker = rtc::Thread::Create();
  std::unique_ptr<rtc::Thread> signaling = rtc::Thread::Create();
  rtc::scoped_refptr<::webrtc::PeerConnectionFactoryInterface> factory;

  Stack() {
    network->Start();
    worker->Start();
    signaling->Start();
    ::webrtc::PeerConnectionFactoryDependencies deps;
    deps.network_thread = network.get();
    deps.worker_thread = worker.get();
    deps.signaling_thread = signaling.get();
    deps.task_queue_factory = ::webrtc::CreateDefaultTaskQueueFactory();
    deps.call_factory = ::webrtc::CreateCallFactory();
    deps.event_log_factory =
        std::make_unique<::webrtc::RtcEventLogFactory>(deps.task_queue_factory.get());
    factory = ::webrtc::CreateModularPeerConnectionFactory(std::move(deps));
  }
};

// Local candidates of one peer, applied to the other by the test's thread
// (never from the stack's, which would make the two signaling threads wait
// on each other).
struct Candidates {
  std::mutex mu;
  std::vector<RtcCandidate> pending;
  void Add(RtcCandidate c) {
    std::lock_guard lock(mu);
    pending.push_back(std::move(c));
  }
  std::vector<RtcCandidate> Take() {
    std::lock_guard lock(mu);
    return std::exchange(pending, {});
  }
};

class AdapterTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    rtc::InitializeSSL();
  }

  void SetUp() override {
    if (!InOwnNamespace()) GTEST_SKIP() << "needs a network namespace of its own (root)";
  }

  std::shared_ptr<webrtc::libwebrtc::Peer> MakePeer(
      Stack& stack, Candidates& out,
      std::function<void(std::shared_ptr<RtcDataChannel>)> on_channel = nullptr) {
    RtcPeerHandlers h;
    h.on_candidate = [&out](std::optional<RtcCandidate> c) {
      if (c) out.Add(std::move(*c));
    };
    h.on_data_channel = std::move(on_channel);
    auto peer =
        webrtc::libwebrtc::Peer::Create(*stack.factory, stack.signaling.get(),
                                        MdnsResolver::Shared(), {}, std::move(h));
    EXPECT_TRUE(peer.has_value());
    return peer ? *peer : nullptr;
  }

  // Offer from a, answer from b, candidates both ways until `done`.
  // `b_to_a` may change b's candidates on their way.
  void Connect(webrtc::libwebrtc::Peer& a, webrtc::libwebrtc::Peer& b,
               const std::function<bool()>& done,
               const std::function<void(RtcCandidate&)>& b_to_a = nullptr) {
    auto offer = a.CreateOffer();
    ASSERT_TRUE(offer.has_value());
    ASSERT_TRUE(a.SetLocalDescription(*offer).has_value());
    ASSERT_TRUE(b.SetRemoteDescription(*offer).has_value());
    auto answer = b.CreateAnswer();
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(b.SetLocalDescription(*answer).has_value());
    ASSERT_TRUE(a.SetRemoteDescription(*answer).has_value());
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      for (auto& c : from_a_.Take()) ASSERT_TRUE(b.AddIceCandidate(c).has_value());
      for (auto& c : from_b_.Take()) {
        if (b_to_a) b_to_a(c);
        ASSERT_TRUE(a.AddIceCandidate(c).has_value());
      }
      std::this_thread::sleep_for(5ms);  // polling for the stack's progress
    }
    EXPECT_TRUE(done());
  }

  // Peer a's data channel and b's end of it, both open, bound with the
  // given handlers (the local on_open is the fixture's own).
  struct Joined {
    std::shared_ptr<webrtc::libwebrtc::Peer> a, b;
    std::shared_ptr<RtcDataChannel> local, remote;
  };
  Joined Join(RtcDataChannelHandlers lh, std::uint64_t low_threshold, RtcDataChannelHandlers rh) {
    // Shared with b's handler, which the peer keeps after this returns.
    struct Arrival {
      std::mutex mu;
      std::shared_ptr<RtcDataChannel> channel;
      Flag flag;
    };
    auto arrival = std::make_shared<Arrival>();
    auto local_open = std::make_shared<Flag>();
    Joined j;
    j.a = MakePeer(stack_a_, from_a_);
    j.b = MakePeer(stack_b_, from_b_, [arrival](std::shared_ptr<RtcDataChannel> ch) {
      std::lock_guard lock(arrival->mu);
      arrival->channel = std::move(ch);
      arrival->flag.Set();
    });
    auto created = j.a->CreateDataChannel("data", "binary");
    EXPECT_TRUE(created.has_value());
    if (!created) return j;
    j.local = *created;
    lh.on_open = [local_open] { local_open->Set(); };
    j.local->Bind(std::move(lh), low_threshold);
    Connect(*j.a, *j.b, [&] { return local_open->Wait(0ms) && arrival->flag.Wait(0ms); });
    std::lock_guard lock(arrival->mu);
    j.remote = arrival->channel;
    if (j.remote) j.remote->Bind(std::move(rh), 0);
    return j;
  }
  // Holds a's signaling thread until `release` is set; returns once held.
  void HoldSignalingOfA(Flag& release) { HoldSignaling(stack_a_, release); }
  void HoldSignaling(Stack& stack, Flag& release) {
    Flag held;
    stack.signaling->PostTask([&held, &release] {
      held.Set();
      release.Wait(60s);
    });
    ASSERT_TRUE(held.Wait());
  }

  static Stack& Made(int which) {
    static Stack* stacks[2] = {new Stack(), new Stack()};
    return *stacks[which];
  }

  Stack& stack_a_ = Made(0);
  Stack& stack_b_ = Made(1);
  Candidates from_a_, from_b_;
};

// The remote end closes its channel while a send is on its way: the stack
// accepts the message (its channel still reads open), then its transport
// refuses the closing stream, the stack closes the channel and drops the
// message. Send has returned by then (it does not wait for the stack): the
// adapter reports the failure to on_send_failed.
TEST_F(AdapterTest, SendThatTheStackDropsOnAClosingChannelFails) {
  std::mutex mu;
  Flag remote_closed, send_failed;
  std::optional<Error> failure;
  RtcDataChannelHandlers lh, rh;
  lh.on_send_failed = [&](const Error& e) {
    {
      std::lock_guard lock(mu);
      failure = e;
    }
    send_failed.Set();
  };
  rh.on_close = [&] { remote_closed.Set(); };
  Joined j = Join(std::move(lh), 0, std::move(rh));
  ASSERT_TRUE(j.local && j.remote);

  // a's signaling thread is held, and the send waits behind the hold, ahead
  // of the news of the remote close that a's network thread posts later.
  Flag release;
  HoldSignalingOfA(release);
  const std::size_t queued = stack_a_.signaling->size();
  const std::vector<std::uint8_t> msg(100, 7);
  Result<std::uint64_t> result = j.local->Send(msg);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_GE(*result, msg.size()) << "a posted message counts as buffered";
  EXPECT_GT(stack_a_.signaling->size(), queued) << "the send waits behind the hold";
  j.remote->Close();
  // b's channel closes only once a's transport has reset its side too.
  const bool closed = remote_closed.Wait();
  release.Set();
  ASSERT_TRUE(closed);
  ASSERT_TRUE(send_failed.Wait()) << "the dropped message was not reported";
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(failure->text(), "data channel closed while sending");
  }

  j.a->Close();
  j.b->Close();
}

// Sends do not wait for the stack: messages posted while the signaling
// thread is busy count as buffered (so FLOW would pause), and once they
// have been handed over the low-threshold event fires, even though the
// stack's own queue never filled; every message arrives, in order.
TEST_F(AdapterTest, PostedSendsCountAsBufferedUntilHandedOver) {
  constexpr int kMessages = 64;
  std::mutex mu;
  std::vector<std::uint8_t> firsts;
  Flag low, all_arrived;
  RtcDataChannelHandlers lh, rh;
  lh.on_buffered_amount_low = [&] { low.Set(); };
  rh.on_message = [&](std::span<const std::uint8_t> m, bool) {
    std::lock_guard lock(mu);
    firsts.push_back(m[0]);
    if (firsts.size() == kMessages) all_arrived.Set();
  };
  Joined j = Join(std::move(lh), 262144, std::move(rh));
  ASSERT_TRUE(j.local && j.remote);

  Flag release;
  HoldSignalingOfA(release);
  std::uint64_t buffered = 0;
  const auto first_send = std::chrono::steady_clock::now();
  for (int i = 0; i < kMessages; ++i) {
    auto r = j.local->Send(std::vector<std::uint8_t>(16384, static_cast<std::uint8_t>(i)));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    buffered = *r;
  }
  EXPECT_GE(buffered, kMessages * 16384u) << "posted messages count as buffered";
  EXPECT_FALSE(low.Wait(0ms));
  // What sending shows of it: all of it waits, since the first message.
  RtcDataChannel::SendProgress progress = j.local->Progress();
  EXPECT_EQ(progress.waiting, buffered);
  EXPECT_GE(progress.moved, first_send);
  const auto released = std::chrono::steady_clock::now();
  release.Set();
  EXPECT_TRUE(low.Wait()) << "no low-threshold event once the posted messages went out";
  ASSERT_TRUE(all_arrived.Wait());
  progress = j.local->Progress();
  EXPECT_EQ(progress.waiting, 0u);
  EXPECT_GE(progress.moved, released) << "messages going on to the transport are progress";
  {
    std::lock_guard lock(mu);
    for (int i = 0; i < kMessages; ++i) EXPECT_EQ(firsts[i], i);
  }
  j.a->Close();
  j.b->Close();
}

// b's host candidates reach a under a ".local" name, as a browser's do:
// a resolves the name by multicast DNS and pairs with b's host candidate,
// which it would otherwise know only as a peer-reflexive one from b's
// checks.
TEST_F(AdapterTest, ResolvesARemoteLocalNameByMulticast) {
  const std::string name = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.local";
  FakeMdnsResponder responder({{name, {10, 99, 0, 1}}});
  auto a = MakePeer(stack_a_, from_a_);
  auto b = MakePeer(stack_b_, from_b_);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->CreateDataChannel("data", "binary").has_value());
  int hidden = 0;
  const auto remote_host = [&] {
    auto stats = a->GetRouteStats();
    if (!stats) return false;
    for (const auto& c : stats->candidates) {
      // The stack hides a resolved name's address in its statistics.
      if (c.type == "remote-candidate" && c.candidateType == "host") {
        return true;
      }
    }
    return false;
  };
  Connect(*a, *b, remote_host, [&](RtcCandidate& c) {
    const auto at = c.candidate.find(" 10.99.0.1 ");
    ASSERT_NE(at, std::string::npos) << c.candidate;
    c.candidate = c.candidate.substr(0, at + 1) + name + c.candidate.substr(at + 10);
    ++hidden;
  });
  EXPECT_GT(hidden, 0);
  EXPECT_FALSE(responder.Asked().empty());
  a->Close();
  b->Close();
}

// The remote program closes its peer connection: its channel starts the
// stream reset of a graceful close, and its transport's teardown then
// aborts the association (an SCTP ABORT with a User-Initiated Abort
// cause, "Close called"). Here the abort always arrives before the reset
// is through: b's signaling thread is held until both are queued on it.
// The channel ends as a close, never with an error.
TEST_F(AdapterTest, RemoteProgramClosingIsAHangUpNotAnError) {
  std::mutex mu;
  std::vector<std::string> seen;
  Flag ended;
  RtcDataChannelHandlers lh, rh;
  rh.on_error = [&](const Error& e) {
    std::lock_guard lock(mu);
    seen.push_back("error: " + e.text());
  };
  rh.on_close = [&] {
    {
      std::lock_guard lock(mu);
      seen.push_back("close");
    }
    ended.Set();
  };
  Joined j = Join(std::move(lh), 0, std::move(rh));
  ASSERT_TRUE(j.local && j.remote);

  Flag release;
  HoldSignaling(stack_b_, release);
  const std::size_t queued = stack_b_.signaling->size();
  j.a->Close();  // returns once a's transports are gone: the abort is sent
  // The reset and the abort reach b's network thread, which hands each on
  // to the held signaling thread.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (stack_b_.signaling->size() < queued + 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);  // polling for the stack's progress
  }
  release.Set();
  ASSERT_TRUE(ended.Wait());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, std::vector<std::string>{"close"});
  }
  j.b->Close();
}

}  // namespace
}  // namespace lunvo::testing_rtc
