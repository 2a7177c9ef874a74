// The candidate resolver factory the peer connections get
// (libwebrtc_resolver.h), used as the stack uses it: wrapped in the
// stack's WrappingAsyncDnsResolverFactory, started, read and destroyed on
// a thread of the stack's kind, against a responder of the test's own in
// the namespace.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_mdns_responder.h"
#include "libwebrtc_resolver.h"
#include "netns.h"
#include "p2p/base/basic_async_resolver_factory.h"
#include "rtc_base/socket_address.h"
#include "rtc_base/thread.h"

namespace lunvo::testing_rtc {
using namespace lunvo::webrtc;
namespace {

using namespace std::chrono_literals;

const std::string kName = "1f0e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.local";

// The query goes out at once and is repeated three times within 300 ms;
// no answer by 800 ms is a failure.
MdnsResolver::Options Quick() {
  MdnsResolver::Options o;
  o.sends = {0ms, 100ms, 200ms, 300ms};
  o.deadline = 800ms;
  return o;
}

class ResolverTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!InOwnNamespace()) GTEST_SKIP() << "needs a network namespace of its own (root)";
    thread_->Start();
  }

  // One name resolved as the stack does; its result once done, or nothing
  // when no result came by `wait`.
  struct Outcome {
    bool done = false;
    std::optional<rtc::SocketAddress> v4, v6;
    int error = 0;
  };
  Outcome Resolve(MdnsResolver& mdns, const std::string& name,
                  std::chrono::milliseconds wait = 3s) {
    ::webrtc::WrappingAsyncDnsResolverFactory factory(
        libwebrtc::MakeCandidateResolverFactory(mdns));
    std::unique_ptr<::webrtc::AsyncDnsResolverInterface> resolver;
    Flag done;
    thread_->BlockingCall([&] {
      resolver = factory.CreateAndResolve(rtc::SocketAddress(name, 9), [&] { done.Set(); });
    });
    Outcome out;
    out.done = done.Wait(wait);
    thread_->BlockingCall([&] {
      if (out.done) {
        rtc::SocketAddress a;
        if (resolver->result().GetResolvedAddress(AF_INET, &a)) out.v4 = a;
        if (resolver->result().GetResolvedAddress(AF_INET6, &a)) out.v6 = a;
        out.error = resolver->result().GetError();
      }
      resolver.reset();
    });
    return out;
  }

  class Flag {
   public:
    void Set() {
      std::lock_guard lock(mu_);
      set_ = true;
      cv_.notify_all();
    }
    bool Wait(std::chrono::milliseconds timeout) {
      std::unique_lock lock(mu_);
      return cv_.wait_for(lock, timeout, [this] { return set_; });
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool set_ = false;
  };

  std::unique_ptr<rtc::Thread> thread_ = rtc::Thread::Create();
};

TEST_F(ResolverTest, ResolvesALocalNameByMulticast) {
  const std::vector<std::uint8_t> v6 = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  FakeMdnsResponder responder({{kName, {10, 99, 0, 7}}, {"six.local", v6}});
  MdnsResolver mdns(Quick());

  // The name's letter case is the browser's; answers match regardless.
  Outcome a = Resolve(mdns, "1F0E2D3C-4b5a-6978-8796-a5b4c3d2e1f0.local");
  ASSERT_TRUE(a.done);
  ASSERT_TRUE(a.v4.has_value());
  EXPECT_EQ(a.v4->ipaddr().ToString(), "10.99.0.7");
  EXPECT_EQ(a.v4->port(), 9);
  EXPECT_FALSE(a.v6.has_value());

  Outcome b = Resolve(mdns, "six.local");
  ASSERT_TRUE(b.done);
  ASSERT_TRUE(b.v6.has_value());
  EXPECT_EQ(b.v6->ipaddr().ToString(), "fd00::7");
  EXPECT_FALSE(b.v4.has_value());
  EXPECT_EQ(mdns.InFlightForTest(), 0u);
}

// A browser answers only once its peer connection has both descriptions;
// the repeated query catches the answer.
TEST_F(ResolverTest, ResolvesWhenTheResponderAnswersOnlyALaterQuery) {
  FakeMdnsResponder responder({{kName, {10, 99, 0, 8}, 2}});
  MdnsResolver mdns(Quick());
  Outcome out = Resolve(mdns, kName);
  ASSERT_TRUE(out.done);
  ASSERT_TRUE(out.v4.has_value());
  EXPECT_EQ(out.v4->ipaddr().ToString(), "10.99.0.8");
  EXPECT_GE(responder.Asked().size(), 3u);
}

std::string Round(int i) { return "round" + std::to_string(i) + ".local"; }

// Polls `ready` until it holds or 2 s have passed.
template <typename F>
bool Eventually(F ready) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Answers for another name, or not from port 5353 (RFC 6762 §6), are not
// taken: the name is not resolved, which the stack is told without an
// error, and the query ends at its deadline.
TEST_F(ResolverTest, TakesNoAnswerForAnotherNameOrFromAnotherPort) {
  FakeMdnsResponder responder(
      {{kName, {10, 99, 0, 9}, 0, "other.local"}, {kName, {10, 99, 0, 10}, 0, "", true}});
  MdnsResolver mdns(Quick());
  Outcome out = Resolve(mdns, kName);
  ASSERT_TRUE(out.done);
  EXPECT_FALSE(out.v4.has_value());
  EXPECT_FALSE(out.v6.has_value());
  EXPECT_EQ(out.error, 0);
  // Each query asks for A and AAAA; it is repeated.
  const auto asked = responder.Asked();
  EXPECT_GE(asked.size(), 4u);
  for (const auto& name : asked) EXPECT_EQ(name, kName);
  EXPECT_EQ(mdns.InFlightForTest(), 0u);
}

// One query more than the bound ends at once without an address; the
// others keep their place.
TEST_F(ResolverTest, RefusesAQueryOverTheBound) {
  MdnsResolver::Options o = Quick();
  o.max_in_flight = 2;
  o.deadline = 5s;
  MdnsResolver mdns(o);
  ::webrtc::WrappingAsyncDnsResolverFactory factory(libwebrtc::MakeCandidateResolverFactory(mdns));
  std::vector<std::unique_ptr<::webrtc::AsyncDnsResolverInterface>> resolvers;
  Flag third_done;
  thread_->BlockingCall([&] {
    for (const char* name : {"n0.local", "n1.local"}) {
      resolvers.push_back(factory.CreateAndResolve(rtc::SocketAddress(name, 9), [] {}));
    }
    resolvers.push_back(
        factory.CreateAndResolve(rtc::SocketAddress("n2.local", 9), [&] { third_done.Set(); }));
  });
  ASSERT_TRUE(third_done.Wait(2s)) << "the refused query waited for its deadline";
  EXPECT_EQ(mdns.InFlightForTest(), 2u);
  thread_->BlockingCall([&] {
    rtc::SocketAddress a;
    EXPECT_FALSE(resolvers[2]->result().GetResolvedAddress(AF_INET, &a));
    resolvers.clear();  // cancels the two in flight
  });
  EXPECT_EQ(mdns.InFlightForTest(), 0u);
}

// A resolver destroyed while its answer is on its way never calls back:
// the answer may already be posted to the stack's thread when it goes.
// Each round asks for a name of its own, so that no answer of an earlier
// round serves it.
TEST_F(ResolverTest, NoCallbackAfterTheResolverIsDestroyed) {
  constexpr int kRounds = 40;
  std::vector<FakeMdnsResponder::Name> names;
  for (int i = 0; i <= kRounds; ++i) names.push_back({Round(i), {10, 99, 0, 7}});
  FakeMdnsResponder responder(names);
  MdnsResolver mdns(Quick());
  ::webrtc::WrappingAsyncDnsResolverFactory factory(libwebrtc::MakeCandidateResolverFactory(mdns));
  std::atomic<int> late{0};
  for (int i = 0; i < kRounds; ++i) {
    auto gone = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<::webrtc::AsyncDnsResolverInterface> resolver;
    const std::size_t before = responder.Asked().size();
    thread_->BlockingCall([&] {
      resolver = factory.CreateAndResolve(rtc::SocketAddress(Round(i), 9), [gone, &late] {
        if (*gone) ++late;
      });
    });
    // Destroyed at once, or once the query is out and its answer on its way.
    if (i % 2 == 1) {
      EXPECT_TRUE(Eventually([&] { return responder.Asked().size() > before; }));
    }
    thread_->BlockingCall([&] {
      resolver.reset();
      *gone = true;
    });
  }
  // The responder answers in order: once one more query is answered, every
  // answer to the destroyed ones has been read and handed on.
  ASSERT_TRUE(Resolve(mdns, Round(kRounds)).v4.has_value());
  EXPECT_EQ(late.load(), 0);
  EXPECT_EQ(mdns.InFlightForTest(), 0u);
}

// Any name outside the .local domain goes to the stack's own resolver, as
// before: "localhost" from the hosts file; no multicast query goes out.
TEST_F(ResolverTest, OtherNamesGoToTheStacksResolver) {
  FakeMdnsResponder responder({});
  MdnsResolver mdns(Quick());
  Outcome out = Resolve(mdns, "localhost");
  ASSERT_TRUE(out.done);
  ASSERT_TRUE(out.v4.has_value());
  EXPECT_EQ(out.v4->ipaddr().ToString(), "127.0.0.1");
  EXPECT_TRUE(responder.Asked().empty());

  // A name in the .local domain that multicast DNS cannot ask for (a label
  // over 63 bytes) is not resolved at all, by neither resolver.
  Outcome bad = Resolve(mdns, std::string(64, 'a') + ".local");
  ASSERT_TRUE(bad.done);
  EXPECT_FALSE(bad.v4 || bad.v6);
  EXPECT_TRUE(responder.Asked().empty());
}

}  // namespace
}  // namespace lunvo::testing_rtc
