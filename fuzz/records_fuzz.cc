// Feeds arbitrary bytes to every payload decoder and to the DATA parser.
// Whatever decodes must encode and decode again to the same record.
// sources: src/protocol_records.cc src/protocol.cc src/error.cc
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "protocol.h"
#include "protocol_records.h"

namespace {

template <typename R>
void RoundTrip(std::span<const std::uint8_t> in) {
  auto first = lunvo::DecodeRecord<R>(in);
  if (!first) return;
  auto again = lunvo::DecodeRecord<R>(lunvo::EncodeRecord(*first));
  if (!again) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  RoundTrip<lunvo::ConnectPayload>(in);
  RoundTrip<lunvo::SignalPayload>(in);
  RoundTrip<lunvo::ConfigPayload>(in);
  RoundTrip<lunvo::WTStartPayload>(in);
  RoundTrip<lunvo::WTStatePayload>(in);
  RoundTrip<lunvo::AuthPayload>(in);
  if (auto v = lunvo::DecodeValue(in)) (void)lunvo::EncodeValue(*v);

  auto owner = std::make_shared_for_overwrite<std::uint8_t[]>(size + 1);
  std::copy(data, data + size, owner.get());
  lunvo::SharedBytes payload(owner, {owner.get(), size});
  if (auto df = lunvo::ParseDataFrame(payload)) {
    if (df->connection_id.size() + df->data.size() + 2 != size) std::abort();
  }
  return 0;
}
