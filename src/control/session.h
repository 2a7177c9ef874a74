// One client session: optional authentication, the dispatch loop over the
// host's frames, which routes each to the session's WebRTC or WebTransport
// subsystem (session_subsystems.h), and the ordered teardown when the
// connection ends: WebTransport, WebRTC, the relay's last frames, then the
// connection's close.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "protocol.h"
#include "session_subsystems.h"
#include "unique_fd.h"

namespace lunvo::control {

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

// Once a session has ended, writes to the host may take this long in all
// before they give up (STATUS of the connections closed by the teardown,
// for a host that may still be reading), so the teardown finishes within
// seconds whatever the host does.
inline constexpr std::chrono::seconds kTeardownWriteTime{2};

// Runs one client session to its end and closes the connection. An empty
// token disables authentication.
void handleConnection(UniqueFd conn, const std::string& auth_token,
                      const SessionSubsystems& subsystems);

bool authenticateClient(FrameReader& reader, FrameWriter& writer, const std::string& auth_token);
void sendAuthResult(FrameWriter& writer, bool success, std::string_view error);

// Equal length and equal bytes; with equal lengths every byte pair is
// examined, so the time taken does not reveal where a difference lies.
bool TokensEqual(std::string_view a, std::string_view b);

}  // namespace lunvo::control
