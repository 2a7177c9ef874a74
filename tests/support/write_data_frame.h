// Writes a DATA frame as a host does, for the tests and the benchmark hosts
// that play the host: the frame built in one allocation (EncodeDataFrame),
// the data copied into it once, then written whole. Fails without writing
// for an identifier longer than kMaxConnectionIdLength.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "error.h"
#include "protocol.h"

namespace lunvo::testing_support {

inline Status WriteDataFrame(control::FrameWriter& writer, std::string_view connection_id,
                             std::span<const std::uint8_t> data) {
  auto frame = control::EncodeDataFrame(connection_id, data);
  if (!frame) return Fail(frame.error());
  return writer.WriteEncoded(frame->span());
}

}  // namespace lunvo::testing_support
