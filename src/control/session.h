// One client session: optional authentication, the dispatch loop over the
// host's frames and the ordered teardown when the connection ends.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "protocol.h"
#include "unique_fd.h"

namespace lunvo {

// Actions run last-in, first-out when the list is destroyed, on every way
// out of the scope that owns it.
class TeardownList {
 public:
  TeardownList() = default;
  TeardownList(const TeardownList&) = delete;
  TeardownList& operator=(const TeardownList&) = delete;
  ~TeardownList() { RunAll(); }

  void Add(std::function<void()> action) { actions_.push_back(std::move(action)); }
  void RunAll();

 private:
  std::vector<std::function<void()>> actions_;
};

using FrameHandler = std::function<void(const Frame&)>;

// What a session offers the subsystems that serve the host: the shared
// writer, a row in the dispatch table per frame type, and teardown actions.
class SessionContext {
 public:
  SessionContext(FrameWriter& writer, TeardownList& teardown)
      : writer_(writer), teardown_(teardown) {}

  FrameWriter& writer() { return writer_; }
  void AtTeardown(std::function<void()> action) { teardown_.Add(std::move(action)); }

  // Installs the handler of a frame type and returns the one it replaces
  // (empty if none), so a subsystem can put a test in front of another's.
  FrameHandler Handle(FrameType type, FrameHandler handler);

  // Runs the handler of the frame's type, or logs an unknown type.
  void Dispatch(const Frame& frame);

 private:
  FrameWriter& writer_;
  TeardownList& teardown_;
  std::array<FrameHandler, 256> handlers_;
};

// Makes a subsystem's objects for one session: registers its teardown right
// after making them, and its frame handlers.
using SessionExtension = std::function<void(SessionContext&)>;

// Once a session has ended, writes to the host may take this long in all
// before they give up (STATUS of the connections closed by the teardown,
// for a host that may still be reading), so the teardown finishes within
// seconds whatever the host does.
inline constexpr std::chrono::seconds kTeardownWriteTime{2};

// Runs one client session to its end and closes the connection. An empty
// token disables authentication.
void handleConnection(UniqueFd conn, const std::string& auth_token,
                      std::span<const SessionExtension> extensions);

bool authenticateClient(FrameReader& reader, FrameWriter& writer, const std::string& auth_token);
void sendAuthResult(FrameWriter& writer, bool success, std::string_view error);

// Equal length and equal bytes; with equal lengths every byte pair is
// examined, so the time taken does not reveal where a difference lies.
bool TokensEqual(std::string_view a, std::string_view b);

}  // namespace lunvo
