// Feeds arbitrary bytes to the stream preamble parser as the start of a
// bidirectional and of a unidirectional stream: a result never claims more
// bytes than it was given, a longer input never changes a result, and a
// WebTransport preamble written back reads the same.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "h3_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  for (bool bidi : {true, false}) {
    auto p = lunvo::webtransport::h3::ParsePreamble(in, bidi);
    if (!p) continue;
    if (p->length > size) std::abort();
    // The same answer from exactly the bytes it used (or the first byte
    // of a request stream, which it only peeks at).
    auto again =
        lunvo::webtransport::h3::ParsePreamble(in.first(std::max<std::size_t>(p->length, 1)), bidi);
    if (p->kind != lunvo::webtransport::h3::StreamKind::kRequest &&
        (!again || again->kind != p->kind || again->session_id != p->session_id ||
         again->length != p->length)) {
      std::abort();
    }
    if (p->kind == lunvo::webtransport::h3::StreamKind::kWebTransport) {
      std::vector<std::uint8_t> out;
      lunvo::webtransport::h3::AppendWebTransportPreamble(out, bidi, p->session_id);
      auto back = lunvo::webtransport::h3::ParsePreamble(out, bidi);
      if (!back || back->session_id != p->session_id || back->length != out.size()) std::abort();
    }
  }
  return 0;
}
