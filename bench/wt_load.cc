// wt_load: opens many WebTransport sessions to one server with the QUIC
// layer's own client, each with its stream and a first message, and holds
// them open until its standard input closes. For measuring what idle
// sessions cost the server's process.
//
//   wt_load HOST PORT SESSIONS [PREFIX]
//
// Session i asks for "/lunvo?c=" PREFIX + i (zero-padded to 16 characters
// in all). Eight sessions share a connection: each takes two of its sixteen
// bidirectional streams, the CONNECT and its own. Prints one JSON line once
// every session is open: {"sessions":N,"seconds":S}.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "h3.h"
#include "h3_client.h"

namespace {

using namespace lunvo;
using namespace lunvo::webtransport::h3;
using namespace lunvo::webtransport;

constexpr int kSessionsPerConnection = 8;

std::string Tag(const std::string& prefix, int i) {
  std::string digits = std::to_string(i);
  return prefix + std::string(16 - prefix.size() - digits.size(), '0') + digits;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s HOST PORT SESSIONS [PREFIX]\n", argv[0]);
    return 2;
  }
  const std::string host = argv[1];
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  const int n = std::atoi(argv[3]);
  const std::string prefix = argc > 4 ? argv[4] : "load";
  const auto wait = std::chrono::seconds(20);
  std::vector<std::unique_ptr<Client>> clients;
  struct Open {
    std::shared_ptr<Session> session;
    std::shared_ptr<Stream> stream;
  };
  std::vector<Open> open;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    if (i % kSessionsPerConnection == 0) {
      auto c = Client::Connect(host, port, {}, wait);
      if (!c) {
        std::fprintf(stderr, "connect: %s\n", c.error().text().c_str());
        return 1;
      }
      clients.push_back(std::move(*c));
    }
    auto s = clients.back()->OpenSession("/lunvo?c=" + Tag(prefix, i), wait);
    if (!s) {
      std::fprintf(stderr, "session %d: %s\n", i, s.error().text().c_str());
      return 1;
    }
    auto st = (*s)->OpenBidiStream();
    if (!st) {
      std::fprintf(stderr, "stream %d: %s\n", i, st.error().text().c_str());
      return 1;
    }
    const std::uint8_t hello[] = {0, 0, 0, 2, 'h', 'i'};
    if (auto w = (*st)->Write(hello); !w) {
      std::fprintf(stderr, "write %d: %s\n", i, w.error().text().c_str());
      return 1;
    }
    open.push_back({*s, *st});
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("{\"sessions\":%d,\"seconds\":%.3f}\n", n, secs);
  std::fflush(stdout);
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
