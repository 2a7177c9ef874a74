// Feeds arbitrary bytes to the multicast DNS response decoder, which reads
// what anyone on the link sends to the group, and checks what it gives
// back: at most the bound of records, each an A or AAAA record with data of
// its type's length and a name in canonical form that a query can ask for
// again whenever it is a ".local" name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "mdns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lunvo::webrtc::mdns;
  auto records = DecodeResponse(std::span<const std::uint8_t>(data, size));
  if (!records) {
    if (records.error().text().empty()) std::abort();
    return 0;
  }
  if (records->size() > kMaxAddressRecords) std::abort();
  for (const auto& r : *records) {
    if (r.type != kTypeA && r.type != kTypeAAAA) std::abort();
    if (r.type == kTypeA) {
      for (std::size_t i = 4; i < r.address.size(); ++i) {
        if (r.address[i] != 0) std::abort();
      }
    }
    // 255 bytes in wire form at most: 253 of text.
    if (r.name.size() > 253) std::abort();
    if (CanonicalName(r.name) != r.name) std::abort();
    if (IsLocalName(r.name)) {
      const std::uint16_t types[] = {r.type};
      auto query = EncodeQuery(r.name, types);
      if (!query) std::abort();
      // A query is never taken for a response.
      if (DecodeResponse(*query)) std::abort();
    }
  }
  return 0;
}
