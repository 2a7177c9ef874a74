// The stack's log statements with the engine's kind of sink: a statement
// below every taker's severity is skipped before anything of it is
// formatted, and one at the sink's severity still reaches the sink.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libwebrtc_engine.h"
#include "rtc_base/logging.h"

namespace lunvo::testing_rtc {
using namespace lunvo::webrtc;
using namespace lunvo::webrtc::libwebrtc;
namespace {

struct Sink : rtc::LogSink {
  std::vector<std::string> lines;
  void OnLogMessage(const std::string& message) override { lines.push_back(message); }
};

int formatted = 0;
int Formatted() { return ++formatted; }

TEST(EngineLog, StatementsNobodyTakesAreSkipped) {
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  Sink sink;
  rtc::LogMessage::AddLogToStream(&sink, rtc::LS_WARNING);
  EXPECT_FALSE(rtc::LogMessage::IsNoop(rtc::LS_VERBOSE)) << "the stack's own test changed";
  webrtc::libwebrtc::SkipUnwantedLogStatements();
  formatted = 0;
  RTC_LOG(LS_VERBOSE) << "verbose " << Formatted();
  RTC_LOG(LS_INFO) << "info " << Formatted();
  EXPECT_EQ(formatted, 0) << "a statement nobody takes was formatted";
  RTC_LOG(LS_WARNING) << "warning " << Formatted();
  RTC_LOG(LS_ERROR) << "error " << Formatted();
  EXPECT_EQ(formatted, 2);
  ASSERT_EQ(sink.lines.size(), 2u);
  EXPECT_NE(sink.lines[0].find("warning 1"), std::string::npos) << sink.lines[0];
  EXPECT_NE(sink.lines[1].find("error 2"), std::string::npos) << sink.lines[1];
  rtc::LogMessage::RemoveLogToStream(&sink);
}

}  // namespace
}  // namespace lunvo::testing_rtc
