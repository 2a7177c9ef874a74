// The payload records of the control channel. Each record travels as one
// MessagePack map keyed by the field names below, in this order; fields
// marked "omitted when empty" have no entry when empty, false or 0.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "msgvalue.h"
#include "protocol.h"

namespace lunvo::control {

struct ICEServerConfig {
  std::vector<std::string> urls;  // "urls"
  std::string username;           // "username", omitted when empty
  std::string credential;         // "credential", omitted when empty
  bool operator==(const ICEServerConfig&) const = default;
};

struct ConnectPayload {
  std::string connection_id;                 // "connectionId"
  bool initiator = false;                    // "initiator"
  std::vector<ICEServerConfig> ice_servers;  // "iceServers", omitted when empty
  bool operator==(const ConnectPayload&) const = default;
};

struct DisconnectPayload {
  std::string connection_id;  // "connectionId"
  bool operator==(const DisconnectPayload&) const = default;
};

struct WTAdmitPayload {
  std::string connection_id;  // "connectionId"
  bool operator==(const WTAdmitPayload&) const = default;
};

// Signal types of SIGNAL_OUT and SIGNAL_IN.
inline constexpr std::string_view kSignalOffer = "offer";
inline constexpr std::string_view kSignalAnswer = "answer";
inline constexpr std::string_view kSignalCandidate = "candidate";

struct SignalPayload {
  std::string connection_id;  // "connectionId"
  std::string signal_type;    // "signalType"
  MsgValue data;              // "data", any value; a map for every valid signal
  bool operator==(const SignalPayload&) const = default;
};

// Status words of STATUS.
inline constexpr std::string_view kStatusConnected = "connected";
inline constexpr std::string_view kStatusDisconnected = "disconnected";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusClosed = "closed";

struct StatusPayload {
  std::string connection_id;  // "connectionId"
  std::string status;         // "status"
  std::string error;          // "error", omitted when empty
  bool operator==(const StatusPayload&) const = default;
};

struct ConfigPayload {
  std::vector<ICEServerConfig> ice_servers;  // "iceServers"
  bool operator==(const ConfigPayload&) const = default;
};

struct FlowPayload {
  std::string connection_id;  // "connectionId"
  bool paused = false;        // "paused", always written
  bool operator==(const FlowPayload&) const = default;
};

struct WTStartPayload {
  std::int64_t port = 0;  // "port"
  std::string key_path;   // "keyPath"
  std::string host;       // "host", omitted when empty
  bool operator==(const WTStartPayload&) const = default;
};

struct WTStatePayload {
  bool listening = false;           // "listening"
  std::int64_t port = 0;            // "port", omitted when 0
  std::vector<std::string> hashes;  // "hashes", omitted when empty
  std::string error;                // "error", omitted when empty
  bool operator==(const WTStatePayload&) const = default;
};

struct WTSessionPayload {
  std::string connection_id;  // "connectionId"
  std::string remote_addr;    // "remoteAddr"
  std::string origin;         // "origin", omitted when empty
  bool operator==(const WTSessionPayload&) const = default;
};

struct AuthPayload {
  std::string token;  // "token"
  bool operator==(const AuthPayload&) const = default;
};

struct AuthResultPayload {
  bool success = false;  // "success"
  std::string error;     // "error", omitted when empty
  bool operator==(const AuthResultPayload&) const = default;
};

// Encodes a record as its MessagePack map. Defined for every record above.
template <typename R>
std::vector<std::uint8_t> EncodeRecord(const R& record);

// Decodes a record from a payload holding one MessagePack value: a map (by
// exact key, unknown keys skipped), nil (all fields zero) or an array of
// exactly as many elements as the record has fields (or none). Bytes after
// the value are ignored. Defined for every record above.
//
// Decoding is refused, before anything is built, when the value holds more
// than DecodeBudget(payload size) MessagePack values (map keys included):
// a decoded value costs about 64 bytes, so a payload of n bytes never
// decodes into more than about 16 n + 64 KiB (plus copies of its texts).
template <typename R>
Result<R> DecodeRecord(std::span<const std::uint8_t> payload);

constexpr std::size_t DecodeBudget(std::size_t payload_size) { return payload_size / 4 + 1024; }

// The record of a frame, or the reason the reader refused its payload.
template <typename R>
Result<R> DecodeFrameRecord(const Frame& frame) {
  if (frame.refused) return Fail(*frame.refused);
  return DecodeRecord<R>(frame.payload.span());
}

// Encodes and decodes one free-form value on its own (tests and tools).
std::vector<std::uint8_t> EncodeValue(const MsgValue& value);
Result<MsgValue> DecodeValue(std::span<const std::uint8_t> payload);

}  // namespace lunvo::control
