#include "tls_certificate.h"

#include <string>

namespace lunvo::webtransport::h3 {
namespace {

Error GnutlsError(std::string_view what, int rc) {
  return Error(std::string(what) + ": " + gnutls_strerror(rc));
}

}  // namespace

Result<std::shared_ptr<const TlsCertificate>> TlsCertificate::FromDerAndKey(
    std::span<const std::uint8_t> cert_der, gnutls_privkey_t key) {
  std::shared_ptr<TlsCertificate> c(new TlsCertificate());
  c->key_ = key;  // owned from here on, also on failure
  c->der_.assign(cert_der.begin(), cert_der.end());
  gnutls_datum_t datum{c->der_.data(), static_cast<unsigned>(c->der_.size())};
  if (int rc = gnutls_pcert_import_x509_raw(&c->pcert_, &datum, GNUTLS_X509_FMT_DER, 0); rc < 0) {
    return Fail(GnutlsError("importing certificate", rc));
  }
  c->pcert_ready_ = true;
  return std::shared_ptr<const TlsCertificate>(std::move(c));
}

Result<std::shared_ptr<const TlsCertificate>> TlsCertificate::FromDerAndPem(
    std::span<const std::uint8_t> cert_der, std::span<const std::uint8_t> key_pem) {
  gnutls_privkey_t key = nullptr;
  if (int rc = gnutls_privkey_init(&key); rc < 0) return Fail(GnutlsError("private key", rc));
  gnutls_datum_t datum{const_cast<unsigned char*>(key_pem.data()),
                       static_cast<unsigned>(key_pem.size())};
  if (int rc = gnutls_privkey_import_x509_raw(key, &datum, GNUTLS_X509_FMT_PEM, nullptr, 0);
      rc < 0) {
    gnutls_privkey_deinit(key);
    return Fail(GnutlsError("importing private key", rc));
  }
  return FromDerAndKey(cert_der, key);
}

TlsCertificate::~TlsCertificate() {
  if (pcert_ready_) gnutls_pcert_deinit(&pcert_);
  if (key_ != nullptr) gnutls_privkey_deinit(key_);
}

}  // namespace lunvo::webtransport::h3
