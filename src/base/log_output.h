// Where the log's lines go: a bounded buffer that a thread of its own writes
// to a descriptor (standard output), so that no thread of the program ever
// waits for whoever reads that descriptor. A host that does not read the
// sidecar's standard output stops the log, not the sidecar.
//
// Bound: at most `capacity` bytes of whole lines wait, besides the batch
// being written. A line that does not fit is dropped, whole, and counted;
// once a write has gone through again, one WARN record "Log records
// dropped" with "count" follows the lines that were kept. A line is never
// cut: it is taken whole or not at all, and batches are written whole.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace lunvo::log {

class LogOutput {
 public:
  static constexpr std::size_t kDefaultCapacity = 1 << 20;

  // Writes to fd, which this object does not own.
  explicit LogOutput(int fd, std::size_t capacity = kDefaultCapacity);
  LogOutput(const LogOutput&) = delete;
  LogOutput& operator=(const LogOutput&) = delete;
  // Stops the writing thread: waits for a write in progress, and drops
  // what has not been written yet.
  ~LogOutput();

  // Queues one whole line (with its line end); never waits for the reader.
  // False when it was dropped for want of room.
  bool Push(std::string_view line);
  // Waits until everything queued so far has been written, or until the
  // deadline; true when it was all written.
  bool Flush(std::chrono::steady_clock::time_point deadline);

  // Lines dropped and not yet reported.
  std::uint64_t DroppedForTest();

 private:
  void Run();

  const int fd_;
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::string pending_;        // whole lines, in order
  std::uint64_t dropped_ = 0;  // lines dropped since the last report
  bool writing_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace lunvo::log
