// Feeds arbitrary bytes to every payload decoder and to the DATA parser.
// Whatever decodes must encode and decode again, unless the encoding is
// shorter than the input and the decode budget, which allows values in
// proportion to the payload's bytes, refuses it for that.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "protocol.h"
#include "protocol_records.h"

namespace {

bool RefusedByTheBudget(const lunvo::Error& e) {
  return e.text().ends_with("(decode budget)");
}

template <typename R>
void RoundTrip(std::span<const std::uint8_t> in) {
  auto first = lunvo::control::DecodeRecord<R>(in);
  if (!first) return;
  const std::vector<std::uint8_t> encoded = lunvo::control::EncodeRecord(*first);
  auto again = lunvo::control::DecodeRecord<R>(encoded);
  if (!again && !(RefusedByTheBudget(again.error()) && encoded.size() < in.size())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  RoundTrip<lunvo::control::ConnectPayload>(in);
  RoundTrip<lunvo::control::SignalPayload>(in);
  RoundTrip<lunvo::control::ConfigPayload>(in);
  RoundTrip<lunvo::control::WTStartPayload>(in);
  RoundTrip<lunvo::control::WTStatePayload>(in);
  RoundTrip<lunvo::control::AuthPayload>(in);
  if (auto v = lunvo::control::DecodeValue(in)) (void)lunvo::control::EncodeValue(*v);

  auto owner = std::make_shared_for_overwrite<std::uint8_t[]>(size + 1);
  std::copy(data, data + size, owner.get());
  lunvo::control::SharedBytes payload(owner, {owner.get(), size});
  if (auto df = lunvo::control::ParseDataFrame(payload)) {
    if (df->connection_id.size() + df->data.size() + 2 != size) std::abort();
  }
  return 0;
}
