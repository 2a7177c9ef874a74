// One certificate with its private key, parsed once and ready to hand to a
// GnuTLS handshake (gnutls_certificate_retrieve_function3) any number of
// times without re-parsing. Immutable after creation; share it by
// shared_ptr so a handshake in flight keeps it alive.
#pragma once

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "error.h"

namespace lunvo::webtransport::h3 {

class TlsCertificate {
 public:
  // Takes the DER of one certificate and a private key (PEM, PKCS#8 or any
  // form GnuTLS imports). The key must match the certificate.
  static Result<std::shared_ptr<const TlsCertificate>> FromDerAndPem(
      std::span<const std::uint8_t> cert_der, std::span<const std::uint8_t> key_pem);
  // Takes ownership of an already imported private key.
  static Result<std::shared_ptr<const TlsCertificate>> FromDerAndKey(
      std::span<const std::uint8_t> cert_der, gnutls_privkey_t key);

  TlsCertificate(const TlsCertificate&) = delete;
  TlsCertificate& operator=(const TlsCertificate&) = delete;
  ~TlsCertificate();

  // The chain of one certificate, for the retrieve callback.
  gnutls_pcert_st* pcert() const { return &pcert_; }
  unsigned pcert_length() const { return 1; }
  gnutls_privkey_t privkey() const { return key_; }
  std::span<const std::uint8_t> der() const { return der_; }

 private:
  TlsCertificate() = default;

  std::vector<std::uint8_t> der_;
  mutable gnutls_pcert_st pcert_{};  // GnuTLS takes it by non-const pointer; never modified
  bool pcert_ready_ = false;
  gnutls_privkey_t key_ = nullptr;
};

}  // namespace lunvo::webtransport::h3
