// A fresh self-signed ECDSA P-256 certificate of the kind browsers accept
// through serverCertificateHashes (X.509 v3 with extensions, at most 14 days
// of validity covering now). For tests and the echo tool; the program's own
// certificates come from its certificate store.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "error.h"
#include "tls_certificate.h"

namespace lunvo::h3 {

struct SelfSigned {
  std::shared_ptr<const TlsCertificate> cert;
  std::array<std::uint8_t, 32> sha256{};  // of the DER
};

Result<SelfSigned> MakeSelfSigned();

}  // namespace lunvo::h3
