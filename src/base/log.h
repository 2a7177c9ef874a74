// Process-wide structured logger: one JSON object per line on standard
// output, keys "time", "level", "msg", then the record's attributes in the
// order the caller gives them. Safe to call from any thread, and never waits
// for whoever reads standard output: records are queued whole, in order,
// into a bounded buffer that a thread of the logger writes (LogOutput).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "error.h"

namespace lunvo::log {

enum class Level { kDebug, kInfo, kWarn, kError };

// One attribute of a record. Attributes only live for the duration of the
// logging call, so text values are borrowed, never copied.
class Attr {
 public:
  using Value = std::variant<std::string_view, std::int64_t, std::uint64_t, bool, double>;

  Attr(std::string_view key, std::string_view v) : key_(key), value_(v) {}
  Attr(std::string_view key, const char* v) : key_(key), value_(std::string_view(v)) {}
  Attr(std::string_view key, const std::string& v) : key_(key), value_(std::string_view(v)) {}
  Attr(std::string_view key, bool v) : key_(key), value_(v) {}
  template <std::signed_integral T>
  Attr(std::string_view key, T v) : key_(key), value_(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Attr(std::string_view key, T v)
      : key_(key), value_(static_cast<std::uint64_t>(v)) {}
  Attr(std::string_view key, double v) : key_(key), value_(v) {}
  // Durations are written as whole nanoseconds.
  template <typename Rep, typename Period>
  Attr(std::string_view key, std::chrono::duration<Rep, Period> d)
      : key_(key),
        value_(static_cast<std::int64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(d).count())) {}
  // Errors are written as their text.
  Attr(std::string_view key, const Error& e) : key_(key), value_(std::string_view(e.text())) {}

  std::string_view key() const { return key_; }
  const Value& value() const { return value_; }

 private:
  std::string_view key_;
  Value value_;
};

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kDebug, msg, attrs);
}
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kInfo, msg, attrs);
}
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kWarn, msg, attrs);
}
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Log(Level::kError, msg, attrs);
}

// A plain text line handed over by a library's own logging: written as an
// INFO record whose "msg" is the line without its line end.
void LibraryLine(std::string_view line);

// Formats one record as a JSON line (with the trailing newline). Exposed for
// tests; `now` is the wall-clock time of the record.
std::string FormatRecord(std::chrono::system_clock::time_point now, Level level,
                         std::string_view msg, std::initializer_list<Attr> attrs);

// RFC 3339 local time with nanoseconds, trailing zeros of the fraction
// dropped and the fraction left out when zero; zone "Z" or "+hh:mm".
std::string FormatTime(std::chrono::system_clock::time_point t);

// Waits until the records logged so far have reached standard output, at
// most `timeout`; true when they have. For the end of the process.
bool Flush(std::chrono::steady_clock::duration timeout);

// Where finished lines go. The default queues them for standard output.
// Tests may install a capture; the sink is called under the logger's lock.
using Sink = std::function<void(std::string_view line)>;
void SetSink(Sink sink);

}  // namespace lunvo::log
