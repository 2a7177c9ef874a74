// Header blocks through nghttp3's QPACK encoder and decoder, with no dynamic
// table in either direction (we advertise a table capacity of 0 and never
// use the peer's), so no header block ever waits for the encoder stream.
#pragma once

#include <nghttp3/nghttp3.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "error.h"
#include "h3.h"

namespace lunvo::webtransport::h3 {

class QpackEncoder {
 public:
  static Result<QpackEncoder> Create();
  // The encoded field section of headers (pseudo-headers first).
  Result<std::vector<std::uint8_t>> Encode(std::int64_t stream_id,
                                           const std::vector<Header>& headers);

 private:
  struct Deleter {
    void operator()(nghttp3_qpack_encoder* e) const { nghttp3_qpack_encoder_del(e); }
  };
  std::unique_ptr<nghttp3_qpack_encoder, Deleter> enc_;
};

class QpackDecoder {
 public:
  static Result<QpackDecoder> Create();
  // Decodes one complete field section. Fails when it is malformed or when
  // the decoded size (RFC 9114 §4.2.2: name + value + 32 per field) exceeds
  // max_bytes; the latter has ErrorCode::kOther and the text "header too large".
  Result<std::vector<Header>> Decode(std::int64_t stream_id, std::span<const std::uint8_t> block,
                                     std::size_t max_bytes);
  // Instructions from the peer's encoder stream.
  Status ReadEncoderStream(std::span<const std::uint8_t> data);

 private:
  struct Deleter {
    void operator()(nghttp3_qpack_decoder* d) const { nghttp3_qpack_decoder_del(d); }
  };
  std::unique_ptr<nghttp3_qpack_decoder, Deleter> dec_;
};

inline constexpr const char* kHeaderTooLarge = "header too large";

}  // namespace lunvo::webtransport::h3
