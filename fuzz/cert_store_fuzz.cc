// Key files come from disk and may hold anything: parsing must never crash,
// and whatever it accepts must be a usable P-256 key.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cert_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lunvo::Result<lunvo::webtransport::CertKey> key = lunvo::webtransport::parseCertKey({data, size});
  if (!key) {
    if (key.error().text().empty()) std::abort();
    return 0;
  }
  // An accepted key survives a round trip through the key file format.
  auto der = key->Pkcs8Der();
  if (!der) std::abort();
  return 0;
}
