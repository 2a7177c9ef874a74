#include "log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace lunvo::log {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

// Runs the body with TZ set, restoring the previous zone afterwards.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    if (old_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", old_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string old_;
};

TEST(FormatTime, Rfc3339WithTrimmedNanoseconds) {
  const auto base = sys_days{std::chrono::year{2026} / 12 / 16} + 8h + 12min + 48s;
  struct Case {
    const char* tz;
    std::chrono::system_clock::duration frac;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"UTC0", 0ns, "2026-12-16T08:12:48Z"},
      {"UTC0", 123456789ns, "2026-12-16T08:12:48.123456789Z"},
      {"UTC0", 120ms, "2026-12-16T08:12:48.12Z"},
      {"UTC0", 1000ns, "2026-12-16T08:12:48.000001Z"},
      {"CET-1", 5ms, "2026-12-16T09:12:48.005+01:00"},
      {"<-0330>3:30", 0ns, "2026-12-16T04:42:48-03:30"},
  };
  for (const Case& c : cases) {
    ZoneGuard zone(c.tz);
    EXPECT_EQ(FormatTime(base + c.frac), c.want) << c.tz;
  }
}

TEST(FormatRecord, KeyOrderAndValueKinds) {
  ZoneGuard zone("UTC0");
  const auto t = sys_days{std::chrono::year{2026} / 1 / 2};
  lunvo::Error inner("EOF", ErrorCode::kEof);
  const lunvo::Error err = lunvo::Error::Wrap("reading frame length", inner);
  const std::string line = FormatRecord(t, Level::kWarn, "Something \"quoted\"",
                                        {{"b", 1},
                                         {"a", "text\n\x01"},
                                         {"neg", -5},
                                         {"big", std::uint64_t{18446744073709551615u}},
                                         {"flag", false},
                                         {"took", 1500ms},
                                         {"error", err},
                                         {"ratio", 0.5}});
  EXPECT_EQ(line,
            "{\"time\":\"2026-01-02T00:00:00Z\",\"level\":\"WARN\",\"msg\":\"Something "
            "\\\"quoted\\\"\",\"b\":1,\"a\":\"text\\n\\u0001\",\"neg\":-5,"
            "\"big\":18446744073709551615,\"flag\":false,\"took\":1500000000,"
            "\"error\":\"reading frame length: EOF\",\"ratio\":0.5}\n");
}

TEST(FormatRecord, InvalidUtf8IsReplacedNotDropped) {
  const std::string line = FormatRecord({}, Level::kInfo, "m",
                                        {{"k",
                                          "a\xff"
                                          "b"}});
  EXPECT_NE(line.find("\"k\":\"a\xef\xbf\xbd"
                      "b\""),
            std::string::npos)
      << line;
}

TEST(Log, RecordsFromManyThreadsStayWhole) {
  std::vector<std::string> lines;
  SetSink([&lines](std::string_view l) { lines.emplace_back(l); });
  const std::string big(10000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&big, t] {
      for (int i = 0; i < 100; ++i) Info("Line", {{"t", t}, {"payload", big}});
    });
  }
  for (auto& th : threads) th.join();
  LibraryLine("library says hi\r\n");
  SetSink(nullptr);
  ASSERT_EQ(lines.size(), 401u);
  for (std::size_t i = 0; i < 400; ++i) {
    ASSERT_EQ(lines[i].back(), '\n');
    ASSERT_EQ(lines[i].find('\n'), lines[i].size() - 1);
  }
  EXPECT_NE(lines.back().find("\"level\":\"INFO\",\"msg\":\"library says hi\"}\n"),
            std::string::npos);
}

}  // namespace
}  // namespace lunvo::log
