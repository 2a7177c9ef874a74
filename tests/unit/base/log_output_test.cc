// The log's output: a reader that stops reading stops the log, never the
// program; what could not wait is dropped whole and reported once the
// reader reads again.
#include "log_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace lunvo::log {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);  // fills after one page
  }
  // Everything written so far (the writer must be idle).
  std::string Drain() {
    std::string out;
    ::fcntl(read.get(), F_SETFL, O_NONBLOCK);
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(read.get(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::fcntl(read.get(), F_SETFL, 0);
    return out;
  }
};

std::string Line(int i) {
  return "{\"msg\":\"record\",\"i\":" + std::to_string(i) + ",\"pad\":\"" +
         std::string(100, 'x') + "\"}\n";
}

TEST(LogOutput, AReaderThatStopsNeverHoldsUpTheLoggers) {
  Pipe pipe;
  LogOutput out(pipe.write.get(), 16 * 1024);
  // Far more than the pipe and the buffer hold, with nobody reading: every
  // push returns at once, some are dropped.
  int kept = 0;
  constexpr int kLines = 2000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kLines; ++i) kept += out.Push(Line(i)) ? 1 : 0;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_LT(kept, kLines);
  EXPECT_GT(kept, 0);

  // The reader comes back: every kept line arrives whole and in order, then
  // one record counts the dropped ones, and logging goes on.
  std::string got;
  auto read_some = [&] {
    char buf[65536];
    const ssize_t n = ::read(pipe.read.get(), buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  };
  while (!out.Flush(std::chrono::steady_clock::now() + 10ms)) read_some();
  EXPECT_TRUE(out.Push(Line(kLines)));
  while (!out.Flush(std::chrono::steady_clock::now() + 10ms)) read_some();
  got += pipe.Drain();

  std::istringstream lines(got);
  std::string line;
  int last = -1, records = 0;
  std::uint64_t reported = 0;
  while (std::getline(lines, line)) {
    auto j = nlohmann::json::parse(line);  // a cut line would not parse
    if (j["msg"] == "Log records dropped") {
      EXPECT_EQ(j["level"], "WARN");
      reported += j["count"].get<std::uint64_t>();
      continue;
    }
    const int i = j["i"];
    EXPECT_GT(i, last);
    last = i;
    ++records;
  }
  EXPECT_EQ(records, kept + 1);
  EXPECT_EQ(reported, static_cast<std::uint64_t>(kLines - kept));
  EXPECT_EQ(last, kLines);
  EXPECT_EQ(out.DroppedForTest(), 0u);
}

TEST(LogOutput, AClosedOutputDropsQuietly) {
  ::signal(SIGPIPE, SIG_IGN);  // as the program does: a write fails instead
  Pipe pipe;
  LogOutput out(pipe.write.get());
  pipe.read.reset();  // nobody will ever read
  for (int i = 0; i < 100; ++i) out.Push(Line(i));
  // Nothing to wait for: the lines are gone with the reader.
  EXPECT_TRUE(out.Flush(std::chrono::steady_clock::now() + 5s));
}

}  // namespace
}  // namespace lunvo::log
