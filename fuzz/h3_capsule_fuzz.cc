// Feeds arbitrary bytes to the capsule parser whole and in pieces and checks
// both agree; every close capsule that parses must encode and parse back to
// the same code and reason.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "h3_wire.h"

namespace {

using lunvo::webtransport::h3::CapsuleParser;

std::vector<std::vector<std::uint8_t>> Feed(CapsuleParser& p, std::span<const std::uint8_t> in,
                                            bool& too_large) {
  std::vector<std::vector<std::uint8_t>> out;
  while (!in.empty() && !too_large) {
    auto o = p.Next(in);
    if (o.consumed > in.size()) std::abort();
    in = in.subspan(o.consumed);
    if (o.kind == CapsuleParser::Kind::kNeedMore) {
      if (!in.empty()) std::abort();
      break;
    }
    if (o.kind == CapsuleParser::Kind::kTooLarge) {
      too_large = true;
      break;
    }
    std::vector<std::uint8_t> rec;
    lunvo::webtransport::h3::AppendVarint(rec, o.type);
    rec.insert(rec.end(), o.payload.begin(), o.payload.end());
    out.push_back(rec);
    if (o.type == lunvo::webtransport::h3::kCapsuleCloseSession) {
      if (auto close = lunvo::webtransport::h3::ParseCloseCapsule(o.payload)) {
        auto again = lunvo::webtransport::h3::EncodeCloseCapsule(close->code, close->reason);
        CapsuleParser q;
        auto r = q.Next(again);
        auto back = lunvo::webtransport::h3::ParseCloseCapsule(r.payload);
        if (r.kind != CapsuleParser::Kind::kCapsule || !back || back->code != close->code ||
            back->reason != close->reason) {
          std::abort();
        }
      }
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 5 + 1;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  CapsuleParser whole, pieces;
  bool big_a = false, big_b = false;
  auto a = Feed(whole, in, big_a);
  std::vector<std::vector<std::uint8_t>> b;
  for (std::size_t off = 0; off < in.size() && !big_b; off += step) {
    auto part = Feed(pieces, in.subspan(off, std::min(step, in.size() - off)), big_b);
    b.insert(b.end(), part.begin(), part.end());
  }
  if (a != b || big_a != big_b) std::abort();
  return 0;
}
