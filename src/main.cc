// Process entry: command line, token, logger, control socket, and the main
// loop that serves one client session at a time until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "listener_unix.h"
#include "log.h"
#include "main_loop.h"
#include "rtc_routing.h"
#include "libwebrtc_engine.h"
#include "stack.h"
#include "session.h"
#include "wt_routing.h"

namespace lunvo {
namespace {

// Before the JSON logger exists the one warning goes to standard error as
// "YYYY/MM/DD HH:MM:SS WARN message".
void WarnPlain(const char* msg) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s WARN %s\n", stamp, msg);
  std::fflush(stderr);
}

int Run(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "Usage: %s <socket-path-or-pipe-name>\n", argv[0]);
    return 1;
  }
  const std::string socket_path = argv[1];
  const std::string token = TakeAuthToken();
  if (token.empty()) {
    WarnPlain("No LUNVO_SIDECAR_AUTH_TOKEN set \u2014 authentication disabled (development mode)");
  }

  // A write to a closed socket must fail with EPIPE rather than end the process.
  ::signal(SIGPIPE, SIG_IGN);

  log::Info("Sidecar starting",
            {{"pid", static_cast<std::int64_t>(::getpid())}, {"platform", PlatformName()}});
  log::Info("Socket/pipe path", {{"path", socket_path}});
  if (!token.empty()) log::Info("Authentication enabled");

  auto listener = createListener(socket_path);
  if (!listener) {
    log::Error("Failed to create listener", {{"error", listener.error()}});
    return 1;
  }
  // From here SIGINT and SIGTERM are taken by a thread of our own through
  // sigwait. No other thread exists yet, and every thread started later
  // inherits this mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Only now: a host that sees "Listening" may signal at once.
  log::Info("Listening", {{"path", socket_path}});

  // The WebRTC stack starts its threads with the first peer connection,
  // inside a session, so they inherit the mask.
  SetDefaultRtcEngine(rtc_stack::WebRtcEngine());

  // The subsystems of every client session, in the order a session makes
  // them; their teardown runs in the reverse order, WebTransport first.
  const std::vector<SessionExtension> extensions = {
      WebRtcExtension,
      [](SessionContext& session) { InstallWebTransportRouting(session); },
  };
  MainLoop loop(*listener, signals);
  loop.Run([&token, &extensions](UniqueFd conn) {
    handleConnection(std::move(conn), token, extensions);
  });
  return 0;
}

}  // namespace
}  // namespace lunvo

int main(int argc, char** argv) { return lunvo::Run(argc, argv); }
