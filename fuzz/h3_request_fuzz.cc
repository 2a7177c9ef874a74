// The server's request path after decryption: bytes of the peer's QPACK
// encoder stream, then bytes of a request stream, go through the frame
// parser, the QPACK decoder (under the request header limit) and the
// request checks, as a connection feeds them. Every request that passes
// must hold what the handler relies on, and its header section must encode
// and decode back to the same fields.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "qpack.h"
#include "h3_request.h"
#include "h3_wire.h"

namespace {

using namespace lunvo::webtransport::h3;

constexpr std::size_t kLimit = 16384;  // the server's request header limit

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckRequest(const Request& req) {
  Check(!req.method.empty());
  if (req.method == "CONNECT") {
    Check(!req.authority.empty());
  } else {
    Check(!req.scheme.empty() && req.protocol.empty());
  }
  Check(req.path.find('?') == std::string::npos);
  for (const auto& [name, value] : req.headers) {
    Check(!name.empty() && name[0] != ':');
    for (char c : name) Check(!(c >= 'A' && c <= 'Z'));
  }
}

void RoundTrip(const std::vector<Header>& headers) {
  auto enc = QpackEncoder::Create();
  auto dec = QpackDecoder::Create();
  Check(enc && dec);
  auto block = enc->Encode(0, headers);
  if (!block) return;  // fields nghttp3 refuses to encode (bad bytes)
  auto back = dec->Decode(0, *block, SIZE_MAX);
  Check(back.has_value());
  Check(*back == headers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t split = std::min<std::size_t>((data[0] << 8 | data[1]), size - 2);
  std::span<const std::uint8_t> in(data + 2, size - 2);
  auto encoder_stream = in.first(split);
  auto request_stream = in.subspan(split);

  auto dec = QpackDecoder::Create();
  Check(dec.has_value());
  if (!encoder_stream.empty() && !dec->ReadEncoderStream(encoder_stream)) return 0;

  FrameParser frames(kLimit);
  while (!request_stream.empty()) {
    auto out = frames.Next(request_stream);
    Check(out.consumed <= request_stream.size());
    request_stream = request_stream.subspan(out.consumed);
    if (out.kind == FrameParser::Kind::kNeedMore || out.kind == FrameParser::Kind::kTooLarge) break;
    if (out.kind == FrameParser::Kind::kData || out.type != kFrameHeaders) continue;
    auto headers = dec->Decode(0, out.payload, kLimit);
    if (!headers) break;
    std::size_t size_seen = 0;
    for (const auto& [n, v] : *headers) size_seen += n.size() + v.size() + 32;
    Check(size_seen <= kLimit);
    RoundTrip(*headers);
    if (auto req = ParseRequest(*headers)) CheckRequest(*req);
    break;  // the first header section is the request; the rest is not read
  }
  return 0;
}
