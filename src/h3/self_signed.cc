#include "h3/self_signed.h"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <ctime>
#include <string>

namespace lunvo::h3 {

namespace {
Error GnutlsError(const char* what, int rc) {
  return Error(std::string(what) + ": " + gnutls_strerror(rc));
}
}  // namespace

Result<SelfSigned> MakeSelfSigned() {
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  gnutls_datum_t der{}, pem{};
  auto cleanup = [&] {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
    gnutls_free(der.data);
    gnutls_free(pem.data);
  };
  auto fail = [&](const char* what, int rc) {
    cleanup();
    return Fail(GnutlsError(what, rc));
  };
  int rc = gnutls_x509_privkey_init(&key);
  if (rc < 0) return fail("key", rc);
  rc = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                    GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rc < 0) return fail("generating key", rc);
  rc = gnutls_x509_crt_init(&crt);
  if (rc < 0) return fail("certificate", rc);
  std::uint8_t serial[16];
  gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial);
  serial[0] &= 0x7f;
  const std::time_t now = std::time(nullptr);
  if ((rc = gnutls_x509_crt_set_version(crt, 3)) < 0 ||
      (rc = gnutls_x509_crt_set_serial(crt, serial, sizeof serial)) < 0 ||
      (rc = gnutls_x509_crt_set_activation_time(crt, now - 60)) < 0 ||
      (rc = gnutls_x509_crt_set_expiration_time(crt, now + 13 * 24 * 3600)) < 0 ||
      (rc = gnutls_x509_crt_set_dn(crt, "CN=lunvo", nullptr)) < 0 ||
      (rc = gnutls_x509_crt_set_key(crt, key)) < 0 ||
      (rc = gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE)) < 0 ||
      (rc = gnutls_x509_crt_set_basic_constraints(crt, 0, -1)) < 0 ||
      (rc = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0)) < 0 ||
      (rc = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der)) < 0 ||
      (rc = gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &pem)) < 0) {
    return fail("making certificate", rc);
  }
  SelfSigned out;
  gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data, der.size, out.sha256.data());
  auto cert = TlsCertificate::FromDerAndPem({der.data, der.size}, {pem.data, pem.size});
  cleanup();
  if (!cert) return Fail(cert.error());
  out.cert = std::move(*cert);
  return out;
}

}  // namespace lunvo::h3
