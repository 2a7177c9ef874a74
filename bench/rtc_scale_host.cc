// The host side of the WebRTC scale benchmark: drives two running sidecars
// (A offers, B answers and echoes every message back), carries their
// signalling, and answers commands on standard input, one per line:
//
//   grow N            open connections up to N in all, 25 at a time; prints
//                     {"connections":N,"setup_per_s":R}
//   echo SECONDS RATE send 64 B messages round-robin over every connection
//                     at RATE per second for SECONDS; prints
//                     {"count":C,"p50_us":..,"p99_us":..,"rtt_us":[..]}
//
// Usage: rtc_scale_host <socket A> <socket B>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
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

struct Side {
  UniqueFd fd;
  FrameWriter writer;
  FrameReader reader;
  Side* other = nullptr;
  bool echo = false;
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> connected;
  std::vector<double> rtts;
  bench::SignalForwarder signals;  // this side's signalling, for the other

  // Frames forwarded to this side's sidecar are written by a thread of
  // their own, so that a reader never stops reading while the other sidecar
  // is slow to read: two sidecars and a host forwarding between them must
  // not end up waiting on each other in a circle.
  std::mutex out_mu;
  std::condition_variable out_cv;
  std::deque<EncodedFrame> out;
  bool out_done = false;
  std::thread out_thread;

  explicit Side(const char* path)
      : fd(bench::DialHost(path)),
        writer(fd.get()),
        reader(fd.get()),
        out_thread([this] { WriteOut(); }) {}
  ~Side() {
    {
      std::lock_guard lock(out_mu);
      out_done = true;
    }
    out_cv.notify_all();
    out_thread.join();
  }

  void Post(Result<EncodedFrame> frame) {
    if (!frame) return;
    std::lock_guard lock(out_mu);
    out.push_back(std::move(*frame));
    out_cv.notify_one();
  }

  void WriteOut() {
    std::unique_lock lock(out_mu);
    for (;;) {
      out_cv.wait(lock, [&] { return out_done || !out.empty(); });
      if (out.empty()) return;
      EncodedFrame frame = std::move(out.front());
      out.pop_front();
      lock.unlock();
      (void)writer.WriteEncoded(frame.span());
      lock.lock();
    }
  }

  void Run() {
    for (;;) {
      auto f = reader.ReadFrame();
      if (!f) return;
      switch (static_cast<FrameType>(f->type)) {
        case FrameType::kSignalIn:
          for (const auto& payload : signals.Take(f->payload.span())) {
            other->Post(EncodeFrame(static_cast<std::uint8_t>(FrameType::kSignalOut), payload));
          }
          break;
        case FrameType::kStatus: {
          auto st = DecodeRecord<StatusPayload>(f->payload.span());
          std::lock_guard lock(mu);
          if (st && st->status == "connected") connected.insert(st->connection_id);
          if (st && st->status != "connected") {
            std::fprintf(stderr, "%s: %s %s\n", st->connection_id.c_str(), st->status.c_str(),
                         st->error.c_str());
          }
          cv.notify_all();
          break;
        }
        case FrameType::kData: {
          auto d = ParseDataFrame(f->payload);
          if (!d || d->data.size() < 8) break;
          if (echo) {
            Post(EncodeDataFrame(d->connection_id, d->data.span()));
            break;
          }
          std::int64_t sent;
          std::memcpy(&sent, d->data.data(), sizeof sent);
          const auto now = Clock::now().time_since_epoch().count();
          std::lock_guard lock(mu);
          rtts.push_back(static_cast<double>(now - sent) / 1000.0);
          break;
        }
        default:
          break;
      }
    }
  }
};

// Connections open 25 at a time, each batch once the one before is
// connected. A burst of 100 new connections on each of two sidecars that
// share two cores can overload libwebrtc's network threads (the listen
// queues of the TCP candidates overflow, UDP checks are dropped), and some
// connections then fail: that measures the machine, not the sidecar.
constexpr std::size_t kGrowBatch = 25;

// Waits until `n` connections of this side are connected; ends the process
// with the missing ones named when they do not open within a minute.
void AwaitConnected(Side& s, std::size_t n, const char* name) {
  std::unique_lock lock(s.mu);
  if (s.cv.wait_for(lock, std::chrono::seconds(60), [&] { return s.connected.size() >= n; })) {
    return;
  }
  std::fprintf(stderr, "connections did not open: %zu of %zu on %s; missing:", s.connected.size(),
               n, name);
  for (std::size_t i = 0; i < n; ++i) {
    if (!s.connected.contains("c" + std::to_string(i))) std::fprintf(stderr, " c%zu", i);
  }
  std::fprintf(stderr, "\n");
  std::exit(1);
}

void Grow(Side& a, Side& b, std::size_t& open, std::size_t n) {
  const auto t0 = Clock::now();
  const std::size_t first = open;
  while (open < n) {
    const std::size_t end = std::min(n, open + kGrowBatch);
    for (std::size_t i = open; i < end; ++i) {
      const std::string id = "c" + std::to_string(i);
      (void)b.writer.WriteFrame(FrameType::kConnect, EncodeRecord(ConnectPayload{id, false, {}}));
      (void)a.writer.WriteFrame(FrameType::kConnect, EncodeRecord(ConnectPayload{id, true, {}}));
    }
    AwaitConnected(a, end, "A");
    AwaitConnected(b, end, "B");
    open = end;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("{\"connections\":%zu,\"setup_per_s\":%.1f}\n", n,
              static_cast<double>(n - first) / secs);
  std::fflush(stdout);
}

void Echo(Side& a, std::size_t open, double seconds, double rate) {
  {
    std::lock_guard lock(a.mu);
    a.rtts.clear();
  }
  std::vector<std::uint8_t> msg(64, 0);
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  const auto interval = std::chrono::duration<double>(1.0 / rate);
  auto next = Clock::now();
  std::size_t i = 0;
  while (Clock::now() < end) {
    const std::int64_t now = Clock::now().time_since_epoch().count();
    std::memcpy(msg.data(), &now, sizeof now);
    (void)WriteDataFrame(a.writer, "c" + std::to_string(i++ % open), msg);
    next += std::chrono::duration_cast<Clock::duration>(interval);
    std::this_thread::sleep_until(next);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the last answers
  std::vector<double> rtts;
  {
    std::lock_guard lock(a.mu);
    rtts = a.rtts;
  }
  std::sort(rtts.begin(), rtts.end());
  const double p50 = rtts.empty() ? 0 : rtts[rtts.size() / 2];
  const double p99 = rtts.empty() ? 0 : rtts[rtts.size() * 99 / 100];
  std::string list;
  for (double us : rtts) list += (list.empty() ? "" : ",") + std::to_string(static_cast<long>(us));
  std::printf("{\"count\":%zu,\"p50_us\":%.0f,\"p99_us\":%.0f,\"rtt_us\":[%s]}\n", rtts.size(), p50,
              p99, list.c_str());
  std::fflush(stdout);
}

int Main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <socket A> <socket B>\n", argv[0]);
    return 2;
  }
  Side a(argv[1]), b(argv[2]);
  a.other = &b;
  b.other = &a;
  b.echo = true;
  std::thread ta([&] { a.Run(); }), tb([&] { b.Run(); });
  for (Side* s : {&a, &b})
    (void)s->writer.WriteFrame(FrameType::kConfig, EncodeRecord(ConfigPayload{}));
  std::size_t open = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "grow") {
      std::size_t n = 0;
      in >> n;
      Grow(a, b, open, n);
    } else if (cmd == "echo") {
      double seconds = 0, rate = 0;
      in >> seconds >> rate;
      Echo(a, open, seconds, rate);
    }
  }
  ::shutdown(a.fd.get(), SHUT_RDWR);
  ::shutdown(b.fd.get(), SHUT_RDWR);
  ta.join();
  tb.join();
  return 0;
}

}  // namespace
}  // namespace lunvo

int main(int argc, char** argv) { return lunvo::Main(argc, argv); }
