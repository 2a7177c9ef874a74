// The multicast DNS messages a one-shot querier sends and reads (RFC 6762,
// over the DNS message format of RFC 1035 §4): a query for the address of
// one ".local" name, and the address records of a response. Pure wire
// format, no sockets; every input may come from anyone on the link.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace lunvo::webrtc::mdns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAAAA = 28;

// RFC 6762 §17: a multicast DNS message may be up to 9000 bytes.
inline constexpr std::size_t kMaxMessageSize = 9000;
// A response's address records beyond this many are not read.
inline constexpr std::size_t kMaxAddressRecords = 32;

// True for a name that multicast DNS answers: at least one label before
// "local" (RFC 6762 §3), letter case ignored, one trailing dot allowed,
// every label 1 to 63 bytes, the whole name short enough for a message.
bool IsLocalName(std::string_view name);

// True for any name in the ".local" domain (its last label "local", letter
// case ignored, trailing dots ignored), valid or not: such a name is
// never sent to a unicast DNS server (RFC 6762 §3, §22.1).
bool InLocalDomain(std::string_view name);

// The form two names are compared in: ASCII letters lowered, no trailing
// dot (RFC 1035 §2.3.3: names compare without regard to case).
std::string CanonicalName(std::string_view name);

// A query for `name` (which IsLocalName accepts): identifier 0 and no
// flags (RFC 6762 §18), one question per type, class IN with the
// unicast-response bit clear, so the answer is multicast to the group.
Result<std::vector<std::uint8_t>> EncodeQuery(std::string_view name,
                                              std::span<const std::uint16_t> types);

// One A or AAAA record of a response.
struct AddressRecord {
  std::string name;        // in canonical form
  std::uint16_t type = 0;  // kTypeA or kTypeAAAA
  std::uint32_t ttl = 0;
  std::array<std::uint8_t, 16> address{};  // the first 4 bytes for an A record

  friend bool operator==(const AddressRecord&, const AddressRecord&) = default;
};

// The A and AAAA records (class IN, the cache-flush bit ignored) of a
// response's answer section, in message order, at most kMaxAddressRecords;
// records of other types are skipped. Fails for a query, a response with a
// non-zero opcode or response code (RFC 6762 §18.3, §18.11), and any
// message that is truncated or malformed (a bad name, an A or AAAA record
// of the wrong length), so nothing of a broken message is used.
Result<std::vector<AddressRecord>> DecodeResponse(std::span<const std::uint8_t> message);

}  // namespace lunvo::webrtc::mdns
