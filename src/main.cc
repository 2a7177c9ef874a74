// Process entry: command line, token, logger, control socket, and the main
// loop that serves one client session at a time until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libwebrtc_engine.h"
#include "listener_unix.h"
#include "log.h"
#include "main_loop.h"
#include "platform_io.h"
#include "process_env.h"
#include "rtc_subsystem.h"
#include "session.h"
#include "wt_subsystem.h"

namespace lunvo {
namespace {

using control::AuthGate;
using control::AuthToken;
using control::createListener;
using control::handleConnection;
using control::MainLoop;
using control::PlatformName;
using control::SessionServices;
using control::SessionSubsystems;
using control::TakeAuthToken;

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

#ifndef LUNVO_VERSION
#define LUNVO_VERSION "unknown"
#endif

void PrintHelp(const char* program) {
  std::printf(
      "Usage: %s <socket-path-or-pipe-name>\n"
      "\n"
      "Carries a desktop application's real-time peer-to-peer traffic: WebRTC\n"
      "data channels and a WebTransport server, driven by the application over a\n"
      "Unix-domain socket that this program creates (mode 0600) at the given path.\n"
      "A socket already at the path is replaced; any other file there is left\n"
      "alone and the program exits with code 1. The log goes to standard output\n"
      "as JSON lines. SIGINT, SIGTERM or the end of the process that started this\n"
      "one ends it after the running client session (exit code 0).\n"
      "\n"
      "Environment:\n"
      "  LUNVO_SIDECAR_AUTH_TOKEN  the token a client must present in its first\n"
      "                            frame (AUTH); unset or empty: no authentication\n"
      "\n"
      "Options:\n"
      "  -h, --help                print this text and exit\n"
      "  --version                 print the version and exit\n",
      program);
}

// How long the last records may take to reach a reader of standard output
// before the process ends without them.
constexpr auto kLogFlushTimeout = std::chrono::seconds(2);

int Run(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "Usage: %s <socket-path-or-pipe-name>\n", argv[0]);
    return 1;
  }
  const std::string_view first = argv[1];
  if (first == "--help" || first == "-h") {
    PrintHelp(argv[0]);
    return 0;
  }
  if (first == "--version") {
    std::printf("lunvo-sidecar %s\n", LUNVO_VERSION);
    return 0;
  }
  const std::string socket_path = argv[1];
  // The process holds secrets (the token's digest, TURN credentials,
  // certificate keys): no core dumps, and no reading of its memory by
  // other processes of the user.
  ProtectProcessMemory();
  std::string secret = TakeAuthToken();
  const AuthToken token = AuthToken::FromSecret(secret);
  if (!token.enabled()) {
    WarnPlain("No LUNVO_SIDECAR_AUTH_TOKEN set \u2014 authentication disabled (development mode)");
  }

  // A write to a closed socket must fail with EPIPE rather than end the process.
  ::signal(SIGPIPE, SIG_IGN);

  log::Info("Sidecar starting",
            {{"pid", static_cast<std::int64_t>(::getpid())}, {"platform", PlatformName()}});
  log::Info("Socket/pipe path", {{"path", socket_path}});
  if (token.enabled()) log::Info("Authentication enabled");

  auto listener = createListener(socket_path);
  if (!listener) {
    log::Error("Failed to create listener", {{"error", listener.error()}});
    log::Flush(kLogFlushTimeout);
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
  const std::shared_ptr<webrtc::RtcEngine> engine = webrtc::libwebrtc::WebRtcEngine();

  // The subsystems of every client session; the session routes the host's
  // frames to them and tears them down, WebTransport first.
  const SessionSubsystems subsystems{
      .webrtc =
          [engine](const SessionServices& services) {
            return webrtc::MakeWebRtcSubsystem(services, engine);
          },
      .webtransport =
          [](const SessionServices& services) {
            return webtransport::MakeWebTransportSubsystem(services);
          },
  };
  MainLoop loop(*listener, signals);
  AuthGate gate;  // the main thread's: sessions run there one at a time
  loop.Run([&token, &subsystems,
            &gate](UniqueFd conn) { handleConnection(std::move(conn), token, subsystems, &gate); },
           &gate);
  log::Flush(kLogFlushTimeout);
  return 0;
}

}  // namespace
}  // namespace lunvo

int main(int argc, char** argv) { return lunvo::Run(argc, argv); }
