// Pieces shared by the benchmark hosts that drive sidecars over their
// control sockets.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "protocol_records.h"
#include "unique_fd.h"

namespace lunvo::bench {
using namespace lunvo::control;

// Connects to a sidecar's control socket; a benchmark without its sidecar
// has nothing to measure, so a failure ends the process.
inline UniqueFd DialHost(const char* path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

// Carries one sidecar's signalling to the other as a host must: a
// connection's candidates may reach the host before its offer or answer,
// and the other sidecar refuses (and loses) a candidate that arrives before
// the description, so candidates wait until their connection's description
// has been passed on. One per direction, used by that direction's reader.
class SignalForwarder {
 public:
  // The SIGNAL_IN payloads to send on now as SIGNAL_OUT, in order.
  std::vector<std::vector<std::uint8_t>> Take(std::span<const std::uint8_t> payload) {
    std::vector<std::vector<std::uint8_t>> out;
    auto signal = DecodeRecord<SignalPayload>(payload);
    if (!signal) return out;
    if (signal->signal_type == "candidate" && !described_.contains(signal->connection_id)) {
      held_[signal->connection_id].emplace_back(payload.begin(), payload.end());
      return out;
    }
    out.emplace_back(payload.begin(), payload.end());
    if (signal->signal_type != "candidate") {
      described_[signal->connection_id] = true;
      auto held = held_.extract(signal->connection_id);
      if (!held.empty()) {
        for (auto& c : held.mapped()) out.push_back(std::move(c));
      }
    }
    return out;
  }

 private:
  std::map<std::string, bool> described_;
  std::map<std::string, std::vector<std::vector<std::uint8_t>>> held_;
};

}  // namespace lunvo::bench
