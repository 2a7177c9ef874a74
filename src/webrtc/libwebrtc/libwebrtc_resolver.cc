#include "libwebrtc_resolver.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "log.h"
#include "mdns_message.h"
#include "p2p/base/basic_async_resolver_factory.h"
#include "rtc_base/async_resolver_interface.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/third_party/sigslot/sigslot.h"
#include "rtc_base/thread.h"

namespace lunvo::webrtc::libwebrtc {
namespace {

using Clock = std::chrono::steady_clock;

// Whether a resolver still exists, read by the results posted to it. Set
// and read on the stack's network thread only.
struct Liveness {
  bool alive = true;
};

rtc::IPAddress ToIp(const MdnsAddress& a) {
  if (a.family == AF_INET) {
    in_addr v4;
    std::memcpy(&v4, a.bytes.data(), 4);
    return rtc::IPAddress(v4);
  }
  in6_addr v6;
  std::memcpy(&v6, a.bytes.data(), 16);
  return rtc::IPAddress(v6);
}

MdnsFamilies FamiliesFor(int family) {
  if (family == AF_INET) return MdnsFamilies::kV4;
  if (family == AF_INET6) return MdnsFamilies::kV6;
  return MdnsFamilies::kAny;
}

// One remote candidate's name. The stack calls Start, reads the result
// after SignalDone and ends it with Destroy, all on its network thread.
class CandidateResolver : public rtc::AsyncResolverInterface, public sigslot::has_slots<> {
 public:
  explicit CandidateResolver(MdnsResolver& mdns) : mdns_(mdns) {}

  void Start(const rtc::SocketAddress& addr) override { Start(addr, AF_UNSPEC); }

  void Start(const rtc::SocketAddress& addr, int family) override {
    addr_ = addr;
    // Every name in the .local domain stays on the link: one that is no
    // valid multicast DNS name fails here rather than reach unicast DNS.
    if (!mdns::InLocalDomain(addr.hostname())) {
      // Not ours: the stack's own resolver, as without this factory. Made
      // by the stack's factory: the library is built with its internal
      // checks, which change the size of its objects, so this code never
      // allocates one itself.
      other_ = ::webrtc::BasicAsyncResolverFactory().Create();
      other_->SignalDone.connect(this, &CandidateResolver::OnOtherDone);
      other_->Start(addr, family);
      return;
    }
    thread_ = rtc::Thread::Current();
    started_ = Clock::now();
    auto id = mdns_.Resolve(addr.hostname(), FamiliesFor(family),
                            [this](Result<MdnsAddress> result) { Post(std::move(result)); });
    if (!id) {
      Post(Fail(id.error()));
      return;
    }
    query_ = *id;
  }

  bool GetResolvedAddress(int family, rtc::SocketAddress* addr) const override {
    if (other_ != nullptr) return other_->GetResolvedAddress(family, addr);
    if (!address_ || address_->family != family) return false;
    *addr = addr_;
    addr->SetResolvedIP(ToIp(*address_));
    return true;
  }

  // A name that multicast DNS did not resolve is no error to the stack:
  // it then drops the candidate quietly (the browser may simply be on
  // another link), and the reason is in our own log line.
  int GetError() const override { return other_ != nullptr ? other_->GetError() : 0; }

  void Destroy(bool wait) override {
    // Also after the result came: the callback that posted it may not
    // have returned yet, and Cancel waits for it.
    if (query_ != 0) mdns_.Cancel(query_);
    liveness_->alive = false;
    if (other_ != nullptr) {
      other_->SignalDone.disconnect(this);
      other_->Destroy(wait);
      other_ = nullptr;
    }
    delete this;
  }

 private:
  ~CandidateResolver() override = default;

  // Any thread: hands the result to the stack's thread, where it is
  // dropped if the resolver is gone by then.
  void Post(Result<MdnsAddress> result) {
    thread_->PostTask([this, liveness = liveness_, result = std::move(result)]() mutable {
      if (liveness->alive) Finish(std::move(result));
    });
  }

  void Finish(Result<MdnsAddress> result) {
    const auto elapsed = Clock::now() - started_;
    // Neither the name nor the address: the log never shows them.
    if (result) {
      address_ = *result;
      log::Debug("mDNS candidate resolved",
                 {{"family", result->family == AF_INET ? "v4" : "v6"}, {"elapsed", elapsed}});
    } else {
      log::Debug("mDNS candidate not resolved", {{"error", result.error()}, {"elapsed", elapsed}});
    }
    SignalDone(this);
  }

  void OnOtherDone(rtc::AsyncResolverInterface*) { SignalDone(this); }

  MdnsResolver& mdns_;
  rtc::SocketAddress addr_;
  rtc::Thread* thread_ = nullptr;
  const std::shared_ptr<Liveness> liveness_ = std::make_shared<Liveness>();
  MdnsResolver::QueryId query_ = 0;
  Clock::time_point started_{};
  std::optional<MdnsAddress> address_;
  rtc::AsyncResolverInterface* other_ = nullptr;  // ends by its Destroy
};

class CandidateResolverFactory : public ::webrtc::AsyncResolverFactory {
 public:
  explicit CandidateResolverFactory(MdnsResolver& mdns) : mdns_(mdns) {}
  rtc::AsyncResolverInterface* Create() override { return new CandidateResolver(mdns_); }

 private:
  MdnsResolver& mdns_;
};

}  // namespace

std::unique_ptr<::webrtc::AsyncResolverFactory> MakeCandidateResolverFactory(MdnsResolver& mdns) {
  return std::make_unique<CandidateResolverFactory>(mdns);
}

}  // namespace lunvo::webrtc::libwebrtc
