// Feeds arbitrary text to the candidate tally as an SDP and to the address
// classifier, line by line and whole, and checks that every answer is one of
// the known labels and that the tally never counts more candidates than the
// text has lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "route_diagnostics.h"

namespace {

bool KnownClass(std::string_view c) {
  for (std::string_view known :
       {"hidden", "mdns", "unknown", "cgnat-v4", "loopback-v4", "loopback-v6", "link-local-v4",
        "link-local-v6", "lan-v4", "lan-v6", "public-v4", "public-v6"}) {
    if (c == known) return true;
  }
  return false;
}

void CheckClass(std::string_view address) {
  std::string_view c = lunvo::webrtc::addressClass(address);
  if (!KnownClass(c)) std::abort();
  // Surrounding brackets never change the class.
  if (lunvo::webrtc::addressClass("[" + std::string(address) + "]") != c) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  lunvo::webrtc::candidateTally tally;
  tally.addSignaledSDP(text);
  std::int64_t counted = 0;
  for (const auto& [label, count] : tally.counts()) {
    if (label.empty() || count <= 0) std::abort();
    counted += count;
  }
  std::size_t lines = 1;
  for (char ch : text) lines += ch == '\n';
  if (counted > static_cast<std::int64_t>(lines)) std::abort();
  if (tally.String().empty()) std::abort();

  CheckClass(text);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    CheckClass(text.substr(start, end - start));
    start = end + 1;
  }
  return 0;
}
