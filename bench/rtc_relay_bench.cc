// The relay side of the WebRTC benchmark: a host in C++ that drives two
// running sidecars (A offers, B answers), carries the signalling between
// them, and measures host -> sidecar A -> WebRTC -> sidecar B -> host.
// It follows FLOW as a host should: stop on paused true, go on at false.
//
// Usage: rtc_relay_bench <socket A> <socket B> <bytes per run>
//                        [<ICE server of A> <ICE server of B>] [--bulk]
// An ICE server is "URL|username|credential" (CONFIG's one entry; the
// benchmark across NATs gives each side its STUN or TURN server); without
// them both sides get an empty list.
// Prints one JSON object with the same keys as rtc_native_bench; with
// --bulk only the setup and one run with 64 KiB messages (bench/net_impair.py
// on lossy paths, where a full run would take minutes).
//
//        rtc_relay_bench <socket A> <socket B> --timeline
// Only connects, and prints when each step of the setup reached the host,
// as wall-clock nanoseconds beside the step's name, so that the sidecars'
// log records can be placed between them:
//   {"timeline": [["CONNECT to B", 1765...], ...]}
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_host.h"
#include "protocol.h"
#include "protocol_records.h"
#include "unique_fd.h"
#include "write_data_frame.h"

namespace lunvo {
using namespace lunvo::control;
namespace {

using Clock = std::chrono::steady_clock;
using testing_support::WriteDataFrame;

// The host's view of a connection's setup, when timing it.
struct Timeline {
  std::mutex mu;
  std::vector<std::pair<std::string, std::int64_t>> steps;
  void Mark(std::string step) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    std::lock_guard lock(mu);
    steps.emplace_back(std::move(step), ns);
  }
};

struct Side {
  const char* name;
  Timeline* timeline = nullptr;
  UniqueFd fd;
  FrameWriter writer;
  FrameReader reader;
  Side* other = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  bool connected = false;
  bool paused = false;
  std::uint64_t bytes = 0;
  std::uint64_t messages = 0;
  Clock::time_point last;
  std::atomic<bool> echo{false};
  bench::SignalForwarder signals;  // this side's signalling, for the other
  bool candidate_seen = false;     // the first candidate is marked, no later one

  Side(const char* n, const char* path)
      : name(n), fd(bench::DialHost(path)), writer(fd.get()), reader(fd.get()) {}

  void Mark(const std::string& step) {
    if (timeline) timeline->Mark(step + " " + name);
  }

  void Run() {
    for (;;) {
      auto f = reader.ReadFrame();
      if (!f) return;
      switch (static_cast<FrameType>(f->type)) {
        case FrameType::kSignalIn: {
          if (timeline) {
            auto signal = DecodeRecord<SignalPayload>(f->payload.span());
            if (signal && (signal->signal_type != "candidate" || !candidate_seen)) {
              Mark("SIGNAL_IN " + signal->signal_type + " from");
              candidate_seen = candidate_seen || signal->signal_type == "candidate";
            }
          }
          for (const auto& payload : signals.Take(f->payload.span())) {
            (void)other->writer.WriteFrame(FrameType::kSignalOut, payload);
          }
          break;
        }
        case FrameType::kStatus: {
          auto st = DecodeRecord<StatusPayload>(f->payload.span());
          if (st) Mark("STATUS " + st->status + " from");
          std::lock_guard lock(mu);
          if (st && st->status == "connected") connected = true;
          cv.notify_all();
          break;
        }
        case FrameType::kFlow: {
          auto fl = DecodeRecord<FlowPayload>(f->payload.span());
          std::lock_guard lock(mu);
          if (fl) paused = fl->paused;
          cv.notify_all();
          break;
        }
        case FrameType::kData: {
          auto d = ParseDataFrame(f->payload);
          if (!d) break;
          if (echo) {
            (void)WriteDataFrame(writer, d->connection_id, d->data.span());
            break;
          }
          std::lock_guard lock(mu);
          bytes += d->data.size();
          ++messages;
          last = Clock::now();
          cv.notify_all();
          break;
        }
        default:
          break;
      }
    }
  }

  template <typename Pred>
  void Wait(Pred pred) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(300), pred)) {
      std::fprintf(stderr, "timed out\n");
      std::exit(1);
    }
  }
};

double Throughput(Side& a, Side& b, std::size_t size, std::uint64_t total) {
  std::vector<std::uint8_t> payload(size, 0x5a);
  const std::uint64_t count = total / size;
  std::uint64_t start_bytes;
  {
    std::lock_guard lock(b.mu);
    start_bytes = b.bytes;
  }
  const auto start = Clock::now();
  for (std::uint64_t i = 0; i < count; ++i) {
    a.Wait([&] { return !a.paused; });
    (void)WriteDataFrame(a.writer, "bench", payload);
  }
  b.Wait([&] { return b.bytes - start_bytes >= count * size; });
  return static_cast<double>(count * size) / std::chrono::duration<double>(b.last - start).count() /
         1e6;
}

std::vector<double> RoundTrip(Side& a, Side& b, int rounds) {
  b.echo = true;
  std::vector<std::uint8_t> payload(64, 1);
  std::vector<double> us;
  for (int i = 0; i < rounds; ++i) {
    std::uint64_t before;
    {
      std::lock_guard lock(a.mu);
      before = a.messages;
    }
    const auto t0 = Clock::now();
    (void)WriteDataFrame(a.writer, "bench", payload);
    a.Wait([&] { return a.messages > before; });
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  b.echo = false;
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

// "URL|username|credential" as CONFIG's payload; "" for no server.
ConfigPayload ConfigOf(std::string_view spec) {
  ConfigPayload config;
  if (spec.empty()) return config;
  ICEServerConfig server;
  const std::size_t a = spec.find('|');
  server.urls.emplace_back(spec.substr(0, a));
  if (a != std::string_view::npos) {
    const std::size_t b = spec.find('|', a + 1);
    server.username = std::string(spec.substr(a + 1, b == std::string_view::npos ? b : b - a - 1));
    if (b != std::string_view::npos) server.credential = std::string(spec.substr(b + 1));
  }
  config.ice_servers.push_back(std::move(server));
  return config;
}

int Main(int argc, char** argv) {
  const bool bulk = argc > 4 && std::strcmp(argv[argc - 1], "--bulk") == 0;
  if (bulk) --argc;
  if (argc != 4 && argc != 6) {
    std::fprintf(stderr,
                 "usage: %s <socket A> <socket B> <bytes>|--timeline [<ICE A> <ICE B>] [--bulk]\n",
                 argv[0]);
    return 2;
  }
  const bool timing = std::strcmp(argv[3], "--timeline") == 0;
  const std::uint64_t total = timing ? 0 : std::strtoull(argv[3], nullptr, 10);
  Timeline timeline;
  Side a("A", argv[1]), b("B", argv[2]);
  a.other = &b;
  b.other = &a;
  if (timing) a.timeline = b.timeline = &timeline;
  std::thread ta([&] { a.Run(); }), tb([&] { b.Run(); });
  (void)a.writer.WriteFrame(FrameType::kConfig, EncodeRecord(ConfigOf(argc == 6 ? argv[4] : "")));
  (void)b.writer.WriteFrame(FrameType::kConfig, EncodeRecord(ConfigOf(argc == 6 ? argv[5] : "")));
  b.Mark("CONNECT to");
  (void)b.writer.WriteFrame(FrameType::kConnect, EncodeRecord(ConnectPayload{"bench", false, {}}));
  const auto t0 = Clock::now();
  a.Mark("CONNECT to");
  (void)a.writer.WriteFrame(FrameType::kConnect, EncodeRecord(ConnectPayload{"bench", true, {}}));
  a.Wait([&] { return a.connected; });
  const double connect_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  b.Wait([&] { return b.connected; });
  if (timing) {
    std::string out = "{\"connect_ms\": " + std::to_string(connect_ms) + ", \"timeline\": [";
    std::lock_guard lock(timeline.mu);
    for (std::size_t i = 0; i < timeline.steps.size(); ++i) {
      out += (i ? ", [\"" : "[\"") + timeline.steps[i].first + "\", " +
             std::to_string(timeline.steps[i].second) + "]";
    }
    std::printf("%s]}\n", out.c_str());
  } else if (bulk) {
    std::printf("{\"connect_ms\": %.1f, \"mbps_64k\": %.3f}\n", connect_ms,
                Throughput(a, b, 64 << 10, total));
  } else {
    const double mbps16 = Throughput(a, b, 16 << 10, total);
    const double mbps64 = Throughput(a, b, 64 << 10, total);
    const std::vector<double> rtt = RoundTrip(a, b, 2000);
    const double p50 = rtt[rtt.size() / 2], p99 = rtt[rtt.size() * 99 / 100];
    std::printf(
        "{\"connect_ms\": %.1f, \"mbps_16k\": %.1f, \"mbps_64k\": %.1f, \"rtt_p50_us\": %.0f, "
        "\"rtt_p99_us\": %.0f, \"rtt_us\": %s}\n",
        connect_ms, mbps16, mbps64, p50, p99, JsonList(rtt).c_str());
  }
  std::fflush(stdout);
  ::shutdown(a.fd.get(), SHUT_RDWR);
  ::shutdown(b.fd.get(), SHUT_RDWR);
  ta.join();
  tb.join();
  return 0;
}

}  // namespace
}  // namespace lunvo

int main(int argc, char** argv) { return lunvo::Main(argc, argv); }
