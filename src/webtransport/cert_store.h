// The WebTransport server's certificate material: a long-lived ECDSA P-256
// key kept in a file, and one short-lived self-signed certificate per
// one-week window of wall-clock time, made on demand and cached in memory.
// Browsers pin the certificates by the SHA-256 hash that the host receives,
// so the next window's certificate is made (and its hash reported) well
// before it is served.
#pragma once

#include <gnutls/x509.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "tls_certificate.h"

namespace lunvo::webtransport {

// Length of one certificate window.
inline constexpr std::chrono::seconds kCertWindow{604800};

// An ECDSA P-256 private key. Move-only owner of the GnuTLS key; not
// synchronised, so one thread at a time uses it (the certificate source
// only touches it under its lock).
class CertKey {
 public:
  CertKey() = default;
  explicit CertKey(gnutls_x509_privkey_t key) : key_(key) {}

  explicit operator bool() const { return key_ != nullptr; }
  gnutls_x509_privkey_t get() const { return key_.get(); }

  // The key as PKCS#8 (RFC 5208) DER, unencrypted.
  Result<std::vector<std::uint8_t>> Pkcs8Der() const;

 private:
  struct Deleter {
    void operator()(gnutls_x509_privkey_t k) const { gnutls_x509_privkey_deinit(k); }
  };
  std::unique_ptr<gnutls_x509_privkey_int, Deleter> key_;
};

// A fresh P-256 key from the system's secure random source. Errors read
// "generating the WebTransport key: ...".
Result<CertKey> GenerateCertKey();

// The key stored at path, or a new key stored there when the file is
// missing, empty or holds no usable key (a warning is logged in the latter
// cases). A file with content that is not a usable key is kept: renamed to
// path + ".unusable-" + 12 hex digits, a name the warning gives. The file
// must be this user's or root's; one of this user's that others may read
// or write is made 0600 (with a warning). A file that exists but cannot be
// read, or belongs to another user, is never replaced and the call fails;
// so it does for anything that is not a regular file, a file larger than
// kMaxKeyFileSize, and a path with a NUL byte in it.
Result<CertKey> loadOrCreateCertKey(const std::string& path);

// The key of a key file: the first PEM block of type "PRIVATE KEY" (PKCS#8)
// or "EC PRIVATE KEY" (SEC 1), which must hold an ECDSA P-256 key. Blocks
// of other types and text around them are skipped.
Result<CertKey> parseCertKey(std::span<const std::uint8_t> data);

// The longest key file read; a PEM P-256 key takes about 250 bytes.
inline constexpr std::size_t kMaxKeyFileSize = 64 * 1024;

// Start of window n: the Unix epoch plus n weeks, UTC.
std::chrono::sys_seconds certWindowStart(std::int64_t n);

// A window's TLS certificate with the hash browsers pin it by.
struct WindowCert {
  std::shared_ptr<const h3::TlsCertificate> cert;
  std::string hash;
};

// Signs the self-signed certificate of window n with key: a serial that
// names the key and then the window (n + 1), valid from a day before the
// window starts for 13 days. Errors read
// "creating the WebTransport certificate: ...".
Result<WindowCert> windowCertificate(const CertKey& key, std::int64_t n);

// SHA-256 of a certificate's DER as unpadded URL-safe base64 (43 chars).
std::string certHash(std::span<const std::uint8_t> der);

// The certificates of one WebTransport listener, one per window, all
// signed by the same key. Thread-safe: TLS handshake threads call
// GetCertificate at any time while the rotation check calls Hashes.
//
// Lifetime rules for the TLS layer:
// - the source must outlive every callback that may call GetCertificate
//   (hold it by shared_ptr from the listener's TLS state);
// - the certificate callback hands GnuTLS raw pointers into the returned
//   h3::TlsCertificate (pcert chain and private key) without transferring
//   ownership, and GnuTLS uses them until the handshake has signed its
//   CertificateVerify. The caller must therefore keep the returned
//   shared_ptr in its per-connection state until the handshake is over
//   (simplest: for the life of the connection). The source may drop the
//   window from its cache meanwhile; the shared_ptr keeps it alive.
class certSource {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // An empty clock means the system clock.
  certSource(CertKey key, Clock now);

  certSource(const certSource&) = delete;
  certSource& operator=(const certSource&) = delete;

  // The cached or newly signed certificate of window n. Holds the lock
  // while signing, so concurrent callers make one certificate per window.
  // Creating window n drops every cached window below n - 1.
  Result<WindowCert> window(std::int64_t n);

  // Index of the window holding the clock's current time.
  std::int64_t currentIndex() const;

  // The certificate for a handshake: the current window's. The client hello
  // plays no part, so it is not taken.
  Result<std::shared_ptr<const h3::TlsCertificate>> GetCertificate();

  // The hashes of the current and the next window's certificates, in that
  // order. Calling it regularly keeps the next certificate made ahead of
  // its window.
  Result<std::vector<std::string>> Hashes();

 private:
  const CertKey key_;  // used only under mu_: GnuTLS keys are not synchronised
  const Clock now_;
  std::mutex mu_;
  // Window index to certificate and hash; an entry is never replaced.
  std::map<std::int64_t, WindowCert> certs_;
};

}  // namespace lunvo::webtransport
