// Feeds arbitrary bytes to the HTTP/3 frame parser twice, whole and cut
// into pieces whose sizes the input itself picks, and checks that both give
// the same frames and DATA bytes; every SETTINGS payload goes through the
// SETTINGS parser and the WebTransport drafts it announces, and every varint
// read must encode back to its value.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "h3_wire.h"

namespace {

using lunvo::webtransport::h3::FrameParser;

struct Seen {
  std::vector<std::uint64_t> types;
  std::vector<std::uint8_t> data;
  std::vector<std::vector<std::uint8_t>> payloads;
  bool too_large = false;
};

// The drafts SETTINGS announce are the ones the settings built for them
// announce again.
void CheckSettings(std::span<const std::uint8_t> payload) {
  namespace h3 = lunvo::webtransport::h3;
  auto settings = h3::ParseSettings(payload);
  if (!settings) return;
  const h3::WebTransportDrafts drafts = h3::AnnouncedDrafts(*settings);
  if (h3::AnnouncedDrafts(h3::WebTransportSettings(drafts, 1)) != drafts) std::abort();
}

void Feed(FrameParser& p, std::span<const std::uint8_t> in, Seen& seen) {
  while (!in.empty() && !seen.too_large) {
    auto o = p.Next(in);
    if (o.consumed > in.size()) std::abort();
    in = in.subspan(o.consumed);
    switch (o.kind) {
      case FrameParser::Kind::kNeedMore:
        if (!in.empty()) std::abort();  // all input must be taken
        return;
      case FrameParser::Kind::kData:
        if (o.payload.empty()) std::abort();
        seen.data.insert(seen.data.end(), o.payload.begin(), o.payload.end());
        break;
      case FrameParser::Kind::kFrame:
        seen.types.push_back(o.type);
        seen.payloads.emplace_back(o.payload.begin(), o.payload.end());
        if (o.type == lunvo::webtransport::h3::kFrameSettings) CheckSettings(o.payload);
        break;
      case FrameParser::Kind::kTooLarge:
        seen.too_large = true;
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 7 + 1;
  std::span<const std::uint8_t> in(data + 1, size - 1);

  if (auto v = lunvo::webtransport::h3::ReadVarint(in)) {
    std::vector<std::uint8_t> out;
    lunvo::webtransport::h3::AppendVarint(out, v->value);
    auto back = lunvo::webtransport::h3::ReadVarint(out);
    if (!back || back->value != v->value || out.size() > v->length) std::abort();
  }

  FrameParser whole(256), pieces(256);
  Seen a, b;
  Feed(whole, in, a);
  for (std::size_t off = 0; off < in.size() && !b.too_large; off += step) {
    Feed(pieces, in.subspan(off, std::min(step, in.size() - off)), b);
  }
  if (a.too_large != b.too_large || a.types != b.types || a.payloads != b.payloads) std::abort();
  if (!a.too_large && a.data != b.data) std::abort();
  return 0;
}
