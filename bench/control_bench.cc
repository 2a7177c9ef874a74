// Control-channel benchmark.
//
// Measures, through a running sidecar, PING->PONG round-trip latency with one
// frame in flight and pipelined PING throughput with 16 B and 64 KiB
// payloads. Next to each figure it measures a bare Unix-socket server that
// reads the same frames and answers with the same 5-byte PONG, so the ratio
// shows what the sidecar's own frame handling costs.
//
// Usage: control_bench [sidecar-binary]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "protocol.h"
#include "unique_fd.h"

extern char** environ;

namespace lunvo {
using namespace lunvo::control;
namespace {

using Clock = std::chrono::steady_clock;

UniqueFd ConnectTo(const std::string& path) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "cannot connect to %s\n", path.c_str());
  std::exit(1);
}

// The baseline: accepts clients one at a time, reads frames whole and
// answers each with a PONG, with nothing else in the way. It runs in a
// process of its own, as the sidecar does, so both pay the same
// cross-process wake-ups.
class BareServer {
 public:
  explicit BareServer(const std::string& path) : path_(path) {
    ::unlink(path.c_str());
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 4) != 0) {
      std::perror("bare server");
      std::exit(1);
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      Serve();
      ::_exit(0);
    }
  }
  ~BareServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::unlink(path_.c_str());
  }

 private:
  void Serve() {
    for (;;) {
      UniqueFd c(::accept(listener_.get(), nullptr, nullptr));
      if (!c.valid()) return;
      FrameReader reader(c.get());
      FrameWriter writer(c.get());
      while (reader.ReadFrame()) {
        if (!writer.WriteFrame(FrameType::kPong, {})) break;
      }
    }
  }

  std::string path_;
  UniqueFd listener_;
  pid_t pid_ = -1;
};

struct Latency {
  double p50_us, p99_us, mean_us;
};

Latency MeasureLatency(const std::string& path, int iterations) {
  UniqueFd fd = ConnectTo(path);
  FrameWriter writer(fd.get());
  FrameReader reader(fd.get());
  std::vector<double> us;
  us.reserve(iterations);
  for (int i = 0; i < iterations + 100; ++i) {
    const auto t0 = Clock::now();
    if (!writer.WriteFrame(FrameType::kPing, {}) || !reader.ReadFrame()) std::exit(1);
    const auto t1 = Clock::now();
    if (i >= 100) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double x : us) sum += x;
  return {us[us.size() / 2], us[us.size() * 99 / 100], sum / us.size()};
}

struct Throughput {
  double frames_per_s, mb_per_s;
};

Throughput MeasureThroughput(const std::string& path, std::size_t payload, int frames) {
  UniqueFd fd = ConnectTo(path);
  FrameWriter writer(fd.get());
  FrameReader reader(fd.get());
  const std::vector<std::uint8_t> data(payload, 0x5a);
  const auto t0 = Clock::now();
  std::thread sender([&] {
    for (int i = 0; i < frames; ++i) {
      if (!writer.WriteFrame(FrameType::kPing, data)) std::exit(1);
    }
  });
  for (int i = 0; i < frames; ++i) {
    if (!reader.ReadFrame()) std::exit(1);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  sender.join();
  return {frames / secs, frames * static_cast<double>(payload + 5) / secs / 1e6};
}

pid_t StartSidecar(const std::string& binary, const std::string& sock) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv = {const_cast<char*>(binary.c_str()), const_cast<char*>(sock.c_str()),
                             nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    std::perror("spawn sidecar");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void Row(const char* what, double sidecar, double bare, const char* unit) {
  std::printf("%-34s %12.1f %12.1f %-8s %6.2f\n", what, sidecar, bare, unit, sidecar / bare);
}

int Main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : LUNVO_SIDECAR_PATH;
  char dir_template[] = "/tmp/lunvo-bench-XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::string sidecar_sock = dir + "/sidecar.sock";
  const std::string bare_sock = dir + "/bare.sock";

  ::unsetenv("LUNVO_SIDECAR_AUTH_TOKEN");
  const pid_t pid = StartSidecar(binary, sidecar_sock);
  BareServer bare(bare_sock);

  std::printf("%-34s %12s %12s %-8s %6s\n", "measure", "sidecar", "bare", "unit", "ratio");
  const Latency ls = MeasureLatency(sidecar_sock, 20000);
  const Latency lb = MeasureLatency(bare_sock, 20000);
  Row("PING->PONG round trip p50", ls.p50_us, lb.p50_us, "us");
  Row("PING->PONG round trip p99", ls.p99_us, lb.p99_us, "us");
  Row("PING->PONG round trip mean", ls.mean_us, lb.mean_us, "us");
  for (auto [size, frames] : {std::pair<std::size_t, int>{16, 400000}, {65536, 20000}}) {
    const Throughput ts = MeasureThroughput(sidecar_sock, size, frames);
    const Throughput tb = MeasureThroughput(bare_sock, size, frames);
    const std::string label = "pipelined PING " + std::to_string(size) + " B";
    Row((label + " frames/s").c_str(), ts.frames_per_s, tb.frames_per_s, "frames/s");
    Row((label + " MB/s").c_str(), ts.mb_per_s, tb.mb_per_s, "MB/s");
  }
  std::printf("(ratio = sidecar / bare; for latency higher is slower, for throughput lower is "
              "slower)\n");

  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::rmdir(dir.c_str());
  return 0;
}

}  // namespace
}  // namespace lunvo

int main(int argc, char** argv) { return lunvo::Main(argc, argv); }
