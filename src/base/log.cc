#include "log.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

#include "log_output.h"

namespace lunvo::log {
namespace {

// Standard output, written by a thread of its own (see LogOutput). Made on
// first use and never destroyed: threads may log while the process exits.
LogOutput& Stdout() {
  static LogOutput* out = new LogOutput(STDOUT_FILENO);
  return *out;
}

struct State {
  std::mutex mu;
  Sink sink;  // empty: standard output
};

State& GlobalState() {
  static State* state = new State();
  return *state;
}

void AppendJsonString(std::string& out, std::string_view s) {
  out +=
      nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void AppendValue(std::string& out, const Attr::Value& v) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          AppendJsonString(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          out += nlohmann::json(x).dump();
        } else {
          out += std::to_string(x);
        }
      },
      v);
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point t) {
  const auto ns_total = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  std::time_t secs = static_cast<std::time_t>(ns_total.count() / 1'000'000'000);
  long nanos = static_cast<long>(ns_total.count() % 1'000'000'000);
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09ld", nanos);
    std::string_view f(frac);
    while (f.back() == '0') f.remove_suffix(1);
    out += f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char zone[48];
    const char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += zone;
  }
  return out;
}

std::string FormatRecord(std::chrono::system_clock::time_point now, Level level,
                         std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string out;
  out.reserve(96 + msg.size() + attrs.size() * 32);
  out += "{\"time\":\"";
  out += FormatTime(now);
  out += "\",\"level\":\"";
  out += LevelName(level);
  out += "\",\"msg\":";
  AppendJsonString(out, msg);
  for (const Attr& a : attrs) {
    out += ',';
    AppendJsonString(out, a.key());
    out += ':';
    AppendValue(out, a.value());
  }
  out += "}\n";
  return out;
}

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string line = FormatRecord(std::chrono::system_clock::now(), level, msg, attrs);
  State& st = GlobalState();
  std::lock_guard lock(st.mu);
  if (st.sink) {
    st.sink(line);
  } else {
    Stdout().Push(line);
  }
}

bool Flush(std::chrono::steady_clock::duration timeout) {
  {
    State& st = GlobalState();
    std::lock_guard lock(st.mu);
    if (st.sink) return true;
  }
  return Stdout().Flush(std::chrono::steady_clock::now() + timeout);
}

void LibraryLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  Log(Level::kInfo, line);
}

void SetSink(Sink sink) {
  State& st = GlobalState();
  std::lock_guard lock(st.mu);
  st.sink = std::move(sink);
}

}  // namespace lunvo::log
