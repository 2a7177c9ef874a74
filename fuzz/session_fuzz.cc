// Feeds an arbitrary byte stream, as a host would write it, to a client
// session over a socket pair: frame reading and limits, authentication,
// routing, record decoding, the WebRTC subsystem and the teardown, with the
// fake WebRTC stack behind it (the WebTransport frames reach a subsystem
// that takes them and does nothing: no listener is started). Every channel
// opens as soon as it is bound and echoes what the host sends, so DATA
// flows both ways. The first byte chooses whether the session asks for a
// token. Each input must end with the session torn down and its connection
// closed.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_stack.h"
#include "log.h"
#include "rtc_subsystem.h"
#include "session.h"
#include "unique_fd.h"

namespace {

using lunvo::testing_rtc::FakeChannel;
using lunvo::testing_rtc::FakeEngine;
using lunvo::testing_rtc::FakePeer;

// Opens when bound, and sends every message straight back.
struct EchoChannel : FakeChannel {
  void Bind(lunvo::webrtc::RtcDataChannelHandlers handlers, std::uint64_t threshold) override {
    FakeChannel::Bind(handlers, threshold);
    if (handlers.on_open) handlers.on_open();
  }
  lunvo::Result<std::uint64_t> Send(std::span<const std::uint8_t> data) override {
    auto sent = FakeChannel::Send(data);
    if (auto h = handlers(); sent && h.on_message) h.on_message(data, true);
    return sent;
  }
};

struct NoWebTransport : lunvo::control::WebTransportSubsystem {
  void Start(const lunvo::control::WTStartPayload&) override {}
  void Admit(std::string_view) override {}
  void Disconnect(std::string_view) override {}
  lunvo::Status SendData(std::string_view, lunvo::control::SharedBytes) override { return {}; }
};

void WriteAll(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the session ended and closed its side
    data = data.subspan(static_cast<std::size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    lunvo::log::SetSink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const bool with_token = data[0] & 1;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  lunvo::UniqueFd host(fds[0]);
  auto engine = std::make_shared<FakeEngine>();
  engine->prepare = [](FakePeer& p) {
    p.channel = std::make_shared<EchoChannel>();
    // The remote end's channel for a non-initiator; an initiator ignores it.
    if (p.h.on_data_channel) p.h.on_data_channel(std::make_shared<EchoChannel>());
  };
  lunvo::control::SessionSubsystems subsystems;
  subsystems.webrtc = [engine](const lunvo::control::SessionServices& s) {
    return lunvo::webrtc::MakeWebRtcSubsystem(s, engine);
  };
  subsystems.webtransport = [](const lunvo::control::SessionServices&) {
    return std::make_unique<NoWebTransport>();
  };

  std::thread session([&, fd = fds[1]] {
    std::string secret = with_token ? "tok" : "";
    const auto token = lunvo::control::AuthToken::FromSecret(secret);
    lunvo::control::handleConnection(lunvo::UniqueFd(fd), token, subsystems);
  });
  // The host reads everything the session writes until it closes.
  std::thread reader([fd = host.get()] {
    std::vector<std::uint8_t> buf(1 << 16);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
  });
  WriteAll(host.get(), stream);
  ::shutdown(host.get(), SHUT_WR);
  session.join();
  reader.join();
  return 0;
}
