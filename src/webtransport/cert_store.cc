#include "cert_store.h"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "file_util.h"
#include "log.h"

namespace lunvo::webtransport {
namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::seconds;

constexpr std::string_view kPemType = "PRIVATE KEY";
constexpr std::string_view kSec1PemType = "EC PRIVATE KEY";
constexpr std::string_view kCommonName = "lunvo-device";
constexpr seconds kNotBeforeLead{86400};  // tolerates clients whose clock is behind
constexpr seconds kValidity{1123200};     // 13 days: 1 before the window, its 7, 5 after
// X.509 times are written with four-digit years; refuse windows whose
// validity would leave 1950..9999 (and with it any overflow of the
// window arithmetic).
constexpr std::int64_t kEarliestTime = -631152000;  // 1950-01-01T00:00:00Z
constexpr std::int64_t kLatestTime = 253402300799;  // 9999-12-31T23:59:59Z

Error GnutlsError(int rc) { return Error(gnutls_strerror(rc)); }
Error GnutlsError(std::string_view what, int rc) {
  return Error(std::string(what) + ": " + gnutls_strerror(rc));
}

struct DatumFree {
  gnutls_datum_t d{};
  ~DatumFree() { gnutls_free(d.data); }
};

struct CrtDeleter {
  void operator()(gnutls_x509_crt_t c) const { gnutls_x509_crt_deinit(c); }
};
struct PrivkeyDeleter {
  void operator()(gnutls_privkey_t k) const { gnutls_privkey_deinit(k); }
};
using UniqueCrt = std::unique_ptr<gnutls_x509_crt_int, CrtDeleter>;
using UniquePrivkey = std::unique_ptr<gnutls_privkey_st, PrivkeyDeleter>;

// ---- base64 ----

// White space a PEM body may carry between its base64 digits: line breaks
// (RFC 7468 section 3) and the stray blanks lax writers leave.
bool IsPemSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsBase64Digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// The digit with the low `bits` bits of its value cleared.
char ClearLowBits(char c, int bits) {
  static constexpr std::string_view kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t v = kDigits.find(c);
  return kDigits[v & ~((std::size_t{1} << bits) - 1)];
}

// Padded standard base64; white space anywhere is ignored. Only whole
// groups of four are taken, "=" only as the last one or two characters;
// bits beyond the last byte are ignored. GnuTLS decodes the digits once they
// are in that form: its own reader would also take a missing padding, stop
// at a "-" and refuse an empty body or set trailing bits.
std::optional<Bytes> DecodeBase64(std::string_view text) {
  std::string chars;
  chars.reserve(text.size());
  for (char c : text) {
    if (!IsPemSpace(c)) chars += c;
  }
  if (chars.empty()) return Bytes();
  if (chars.size() % 4 != 0) return std::nullopt;
  std::size_t pads = 0;
  while (pads < 2 && chars[chars.size() - 1 - pads] == '=') ++pads;
  std::size_t digits = chars.size() - pads;
  for (std::size_t i = 0; i < digits; ++i) {
    if (!IsBase64Digit(chars[i])) return std::nullopt;  // not a digit, or a digit after "="
  }
  // One "=" leaves 2 unused bits in the last digit, two leave 4.
  if (pads > 0) chars[digits - 1] = ClearLowBits(chars[digits - 1], 2 * static_cast<int>(pads));
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(chars.data()),
                    static_cast<unsigned>(chars.size())};
  DatumFree out;
  if (gnutls_base64_decode2(&in, &out.d) < 0) return std::nullopt;
  return Bytes(out.d.data, out.d.data + out.d.size);
}

// ---- PEM (RFC 7468) ----

struct PemBlock {
  std::string_view type;
  Bytes content;
};

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsPemSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Splits off the first line (without its "\n"); rest gets what follows.
std::string_view TakeLine(std::string_view& rest) {
  std::size_t eol = rest.find('\n');
  std::string_view line = rest.substr(0, eol);
  rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
  return line;
}

// Parses the block whose "-----BEGIN " starts at the beginning of text.
std::optional<PemBlock> ParsePemBlockAt(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::string_view rest = text.substr(kBegin.size());
  std::string_view type_line = TrimRight(TakeLine(rest));
  if (!type_line.ends_with(kDashes)) return std::nullopt;
  std::string_view type = type_line.substr(0, type_line.size() - kDashes.size());

  // Optional RFC 1421 headers ("Name: value" lines), then the base64 body up
  // to the matching END line.
  std::string_view body = rest;
  bool in_headers = true;
  while (!rest.empty()) {
    std::string_view line_start = rest;
    std::string_view line = TrimRight(TakeLine(rest));
    if (line.starts_with("-----END ")) {
      if (line != std::string("-----END ").append(type).append(kDashes)) return std::nullopt;
      std::size_t body_len = static_cast<std::size_t>(line_start.data() - body.data());
      std::optional<Bytes> content = DecodeBase64(body.substr(0, body_len));
      if (!content) return std::nullopt;
      return PemBlock{type, std::move(*content)};
    }
    if (in_headers && line.find(':') != std::string_view::npos) {
      body = rest;  // headers carry nothing we use
      continue;
    }
    in_headers = false;
  }
  return std::nullopt;  // no END line
}

// The first well-formed PEM block in data whose type is one of `types`.
// Text before it is skipped, and so are blocks of other types (the
// certificate of a combined file, the "EC PARAMETERS" that OpenSSL writes
// before a SEC 1 key) and any malformed "-----BEGIN " line, as in the
// usual PEM readers.
std::optional<PemBlock> FirstPemBlock(std::string_view data,
                                      std::initializer_list<std::string_view> types) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  std::size_t pos = 0;
  while (true) {
    pos = data.find(kBegin, pos);
    if (pos == std::string_view::npos) return std::nullopt;
    if (pos == 0 || data[pos - 1] == '\n') {
      if (auto block = ParsePemBlockAt(data.substr(pos))) {
        if (std::find(types.begin(), types.end(), block->type) != types.end()) return block;
      }
    }
    pos += kBegin.size();
  }
}

// The key file's text: the block with its base64 in lines of 64, each line
// ended by "\n".
Result<std::string> EncodePem(const char* type, std::span<const std::uint8_t> der) {
  gnutls_datum_t in{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  DatumFree out;
  if (int rc = gnutls_pem_base64_encode2(type, &in, &out.d); rc < 0) return Fail(GnutlsError(rc));
  return std::string(reinterpret_cast<const char*>(out.d.data), out.d.size);
}

// ---- certificates ----

// The serial of window n's certificate: eight bytes that name the key (the
// start of the SHA-256 of its public key, made positive and of full length:
// 0x40..0x7f first), then n + 1 as eight big-endian bytes. Every key's
// certificates share one issuer name, and RFC 5280 section 4.1.2.2 wants
// the serial unique per issuer. Browsers on NSS enforce that: they keep
// every certificate they met for the life of the process and refuse
// another with an issuer and serial they already hold
// (SEC_ERROR_REUSED_ISSUER_AND_SERIAL), so a serial of the window alone
// would lock such a browser out of every key but the first it met in a
// window: a sidecar restarted with a key in memory, a second application.
Result<Bytes> WindowSerial(const CertKey& key, std::int64_t n) {
  unsigned char id[32];
  std::size_t size = sizeof id;
  if (int rc = gnutls_x509_privkey_get_key_id(key.get(), GNUTLS_KEYID_USE_SHA256, id, &size);
      rc < 0) {
    return Fail(GnutlsError("key identifier", rc));
  }
  Bytes serial(id, id + 8);
  serial[0] = static_cast<std::uint8_t>((serial[0] & 0x3f) | 0x40);
  const auto window = static_cast<std::uint64_t>(n) + 1;  // two's complement below window 0
  for (int i = 7; i >= 0; --i) serial.push_back(static_cast<std::uint8_t>(window >> (8 * i)));
  return serial;
}

Status FillTemplate(gnutls_x509_crt_t crt, const CertKey& key, std::int64_t n,
                    std::int64_t not_before, std::int64_t not_after) {
  auto check = [](std::string_view what, int rc) -> Status {
    if (rc < 0) return Fail(GnutlsError(what, rc));
    return {};
  };
  Result<Bytes> serial = WindowSerial(key, n);
  if (!serial) return Fail(serial.error());
  Status s = check("version", gnutls_x509_crt_set_version(crt, 3));
  if (s) s = check("serial", gnutls_x509_crt_set_serial(crt, serial->data(), serial->size()));
  if (s) {
    s = check("subject", gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0,
                                                       kCommonName.data(), kCommonName.size()));
  }
  if (s) s = check("not before", gnutls_x509_crt_set_activation_time(crt, not_before));
  if (s) s = check("not after", gnutls_x509_crt_set_expiration_time(crt, not_after));
  if (s) s = check("public key", gnutls_x509_crt_set_key(crt, key.get()));
  if (s) {
    s = check("key usage", gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE));
  }
  if (s) {
    s = check("extended key usage",
              gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0));
  }
  if (s) s = check("basic constraints", gnutls_x509_crt_set_basic_constraints(crt, 0, -1));
  return s;
}

// Deterministic ECDSA (RFC 6979) for the certificate's signature: with
// every other field fixed by the key and the window, the same key gives
// byte-identical certificates, and so the same hashes, in every listener
// and process, which lets a page keep the hashes it was given. GnuTLS signs
// reproducibly only when asked per call, which certificate signing cannot
// do, so the certificate is signed through a key whose signing function
// asks for it.
int SignHashReproducibly(gnutls_privkey_t, gnutls_sign_algorithm_t algo, void* userdata,
                         unsigned flags, const gnutls_datum_t* hash, gnutls_datum_t* signature) {
  return gnutls_privkey_sign_hash2(static_cast<gnutls_privkey_t>(userdata), algo,
                                   flags | GNUTLS_PRIVKEY_FLAG_REPRODUCIBLE, hash, signature);
}

int DescribeP256(gnutls_privkey_t, unsigned flags, void*) {
  if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO) return GNUTLS_PK_ECDSA;
  if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO_BITS) return 256;
  if (flags & GNUTLS_PRIVKEY_INFO_SIGN_ALGO) return GNUTLS_SIGN_ECDSA_SHA256;
  if (flags & GNUTLS_PRIVKEY_INFO_HAVE_SIGN_ALGO) {
    return GNUTLS_FLAGS_TO_SIGN_ALGO(flags) == GNUTLS_SIGN_ECDSA_SHA256 ? 1 : 0;
  }
  return -1;
}

// A key that signs with `key` (which must outlive it), reproducibly.
Result<UniquePrivkey> ReproducibleSigner(gnutls_privkey_t key) {
  gnutls_privkey_t raw = nullptr;
  if (int rc = gnutls_privkey_init(&raw); rc < 0) return Fail(GnutlsError(rc));
  UniquePrivkey signer(raw);
  if (int rc = gnutls_privkey_import_ext4(signer.get(), key, nullptr, SignHashReproducibly,
                                          nullptr, nullptr, DescribeP256, 0);
      rc < 0) {
    return Fail(GnutlsError("copying the key", rc));
  }
  return signer;
}

// Builds and self-signs the certificate; returns its DER. The signing key
// then goes, unchanged, to the TLS certificate.
Result<Bytes> SignCertificate(const CertKey& key, gnutls_privkey_t signer, std::int64_t n,
                              std::int64_t not_before, std::int64_t not_after) {
  gnutls_x509_crt_t raw = nullptr;
  if (int rc = gnutls_x509_crt_init(&raw); rc < 0) return Fail(GnutlsError(rc));
  UniqueCrt crt(raw);
  if (auto s = FillTemplate(crt.get(), key, n, not_before, not_after); !s) {
    return Fail(s.error());
  }
  if (int rc = gnutls_x509_crt_privkey_sign(crt.get(), crt.get(), signer, GNUTLS_DIG_SHA256, 0);
      rc < 0) {
    return Fail(GnutlsError("signing", rc));
  }
  DatumFree der;
  if (int rc = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &der.d); rc < 0) {
    return Fail(GnutlsError("encoding", rc));
  }
  return Bytes(der.d.data, der.d.data + der.d.size);
}

Result<WindowCert> MakeWindowCertificate(const CertKey& key, std::int64_t n) {
  constexpr std::int64_t kWeek = kCertWindow.count();
  // Range check before any arithmetic can overflow.
  if (n < (kEarliestTime + kNotBeforeLead.count()) / kWeek ||
      n > (kLatestTime + kNotBeforeLead.count() - kValidity.count()) / kWeek) {
    return Fail("window " + std::to_string(n) + " is outside the years 1950 to 9999");
  }
  std::int64_t not_before = (certWindowStart(n) - kNotBeforeLead).time_since_epoch().count();
  std::int64_t not_after = not_before + kValidity.count();

  // The TLS layer gets a key of its own, so it never shares a GnuTLS key
  // object with the signing done here.
  gnutls_privkey_t raw = nullptr;
  if (int rc = gnutls_privkey_init(&raw); rc < 0) return Fail(GnutlsError(rc));
  UniquePrivkey signer(raw);
  if (int rc = gnutls_privkey_import_x509(signer.get(), key.get(), GNUTLS_PRIVKEY_IMPORT_COPY);
      rc < 0) {
    return Fail(GnutlsError("copying the key", rc));
  }
  auto reproducible = ReproducibleSigner(signer.get());
  if (!reproducible) return Fail(reproducible.error());
  Result<Bytes> der = SignCertificate(key, reproducible->get(), n, not_before, not_after);
  if (!der) return Fail(der.error());
  std::string hash = certHash(*der);
  auto cert = h3::TlsCertificate::FromDerAndKey(*der, signer.release());
  if (!cert) return Fail(cert.error());
  return WindowCert{std::move(*cert), std::move(hash)};
}

}  // namespace

// ---- key ----

Result<Bytes> CertKey::Pkcs8Der() const {
  DatumFree out;
  if (int rc = gnutls_x509_privkey_export2_pkcs8(key_.get(), GNUTLS_X509_FMT_DER, nullptr,
                                                 GNUTLS_PKCS_PLAIN, &out.d);
      rc < 0) {
    return Fail(GnutlsError(rc));
  }
  return Bytes(out.d.data, out.d.data + out.d.size);
}

Result<CertKey> GenerateCertKey() {
  constexpr std::string_view kWhat = "generating the WebTransport key";
  gnutls_x509_privkey_t raw = nullptr;
  if (int rc = gnutls_x509_privkey_init(&raw); rc < 0) {
    return Fail(Error::Wrap(kWhat, GnutlsError(rc)));
  }
  CertKey key(raw);
  if (int rc = gnutls_x509_privkey_generate2(key.get(), GNUTLS_PK_ECDSA,
                                             GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0,
                                             nullptr, 0);
      rc < 0) {
    return Fail(Error::Wrap(kWhat, GnutlsError(rc)));
  }
  return key;
}

Result<CertKey> parseCertKey(std::span<const std::uint8_t> data) {
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  // PKCS#8 is what this program writes; SEC 1 (RFC 5915) is what
  // `openssl ecparam -genkey` writes, and holds the same key.
  std::optional<PemBlock> block = FirstPemBlock(text, {kPemType, kSec1PemType});
  if (!block) return Fail("no PRIVATE KEY block");

  gnutls_x509_privkey_t raw = nullptr;
  if (int rc = gnutls_x509_privkey_init(&raw); rc < 0) return Fail(GnutlsError(rc));
  CertKey key(raw);
  gnutls_datum_t der{block->content.data(), static_cast<unsigned>(block->content.size())};
  const int rc = block->type == kPemType
                     ? gnutls_x509_privkey_import_pkcs8(key.get(), &der, GNUTLS_X509_FMT_DER,
                                                        nullptr, GNUTLS_PKCS_PLAIN)
                     : gnutls_x509_privkey_import(key.get(), &der, GNUTLS_X509_FMT_DER);
  if (rc < 0) return Fail(GnutlsError(rc));
  if (gnutls_x509_privkey_get_pk_algorithm(key.get()) != GNUTLS_PK_ECDSA) {
    return Fail("not an ECDSA P-256 key");
  }
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  DatumFree x, y, k;
  if (int rc = gnutls_x509_privkey_export_ecc_raw(key.get(), &curve, &x.d, &y.d, &k.d); rc < 0) {
    return Fail(GnutlsError(rc));
  }
  if (curve != GNUTLS_ECC_CURVE_SECP256R1) return Fail("not an ECDSA P-256 key");
  // A stored public point that does not belong to the private scalar would
  // put a wrong public key into every certificate, and no handshake would
  // ever succeed with a file that is never replaced.
  if (int rc = gnutls_x509_privkey_verify_params(key.get()); rc < 0) {
    return Fail(GnutlsError(rc));
  }
  return key;
}

namespace {

// The key file must be this user's own (or root's): a key that another
// account planted at the path would let that account read everything a
// browser sends. One of our own that others may read is brought to 0600.
// Checked on the opened file, so the file checked is the file read.
Status CheckKeyFile(int fd, const struct stat& st, const std::string& path) {
  const uid_t self = ::geteuid();
  if (st.st_uid != self && st.st_uid != 0) {
    return Fail(path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  }
  if ((st.st_mode & 077) == 0) return {};
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  if (st.st_uid != self) return Fail(path + " is open to other users (mode " + mode + ")");
  if (::fchmod(fd, 0600) != 0) {
    return Fail(Error::Wrap(path + " is open to other users (mode " + mode + ")",
                            Error::FromErrno("chmod " + path, errno)));
  }
  log::Warn("WebTransport key file was open to other users; made it owner-only",
            {{"path", path}, {"mode", mode}});
  return {};
}

}  // namespace

Result<CertKey> loadOrCreateCertKey(const std::string& path) {
  // A path with a NUL in it would name a shorter path to the system.
  if (path.find('\0') != std::string::npos) {
    return Fail("reading the WebTransport key: the key path contains a NUL byte");
  }
  Result<Bytes> content = ReadSmallFile(path, kMaxKeyFileSize, [&path](int fd, const auto& st) {
    return CheckKeyFile(fd, st, path);
  });
  if (content) {
    Result<CertKey> key = parseCertKey(*content);
    if (key) return key;
    // A file with something in it that is not a key we can read may be
    // anything (a typo in the path, another program's key): it is kept,
    // under another name, and the new key takes its place.
    if (content->empty()) {
      log::Warn("WebTransport key file is unusable; making a new one", {{"error", key.error()}});
    } else {
      Result<std::string> aside = MoveAside(path, "unusable");
      if (!aside) {
        return Fail(Error::Wrap("keeping the unusable WebTransport key file", aside.error()));
      }
      log::Warn("WebTransport key file is unusable; making a new one",
                {{"error", key.error()}, {"path", path}, {"keptAs", *aside}});
    }
  } else if (content.error().sys_errno() != ENOENT) {
    return Fail(Error::Wrap("reading the WebTransport key", std::move(content.error())));
  }

  Result<CertKey> key = GenerateCertKey();
  if (!key) return key;
  Result<Bytes> der = key->Pkcs8Der();
  if (!der) return Fail(Error::Wrap("encoding the WebTransport key", der.error()));
  Result<std::string> pem = EncodePem(std::string(kPemType).c_str(), *der);
  if (!pem) return Fail(Error::Wrap("encoding the WebTransport key", pem.error()));
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(pem->data()),
                                      pem->size());
  if (auto s = WriteFileAtomic(path, bytes, 0600); !s) {
    return Fail(Error::Wrap("saving the WebTransport key", s.error()));
  }
  return key;
}

// ---- windows ----

std::chrono::sys_seconds certWindowStart(std::int64_t n) {
  return std::chrono::sys_seconds(n * kCertWindow);
}

std::string certHash(std::span<const std::uint8_t> der) {
  std::uint8_t digest[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), digest);
  const gnutls_datum_t in{digest, sizeof digest};
  DatumFree b64;
  // Fails only when out of memory, as building the string would.
  if (gnutls_base64_encode2(&in, &b64.d) < 0) throw std::bad_alloc();
  std::string out(reinterpret_cast<const char*>(b64.d.data), b64.d.size);
  // The URL-safe alphabet (RFC 4648 section 5), without padding.
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Result<WindowCert> windowCertificate(const CertKey& key, std::int64_t n) {
  Result<WindowCert> made = MakeWindowCertificate(key, n);
  if (!made) return Fail(Error::Wrap("creating the WebTransport certificate", made.error()));
  return made;
}

certSource::certSource(CertKey key, Clock now)
    : key_(std::move(key)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

Result<WindowCert> certSource::window(std::int64_t n) {
  std::lock_guard lock(mu_);
  if (auto it = certs_.find(n); it != certs_.end()) return it->second;
  Result<WindowCert> made = windowCertificate(key_, n);
  if (!made) return made;
  // Keep the window before n (still served around a boundary) and any
  // later window (already reported); older ones are never asked for again.
  certs_.erase(certs_.begin(), certs_.lower_bound(n - 1));
  certs_.emplace(n, *made);
  return made;
}

std::int64_t certSource::currentIndex() const {
  auto secs = std::chrono::floor<seconds>(now_().time_since_epoch()).count();
  return secs / kCertWindow.count();  // truncates toward zero
}

Result<std::shared_ptr<const h3::TlsCertificate>> certSource::GetCertificate() {
  Result<WindowCert> w = window(currentIndex());
  if (!w) return Fail(w.error());
  return std::move(w->cert);
}

Result<std::vector<std::string>> certSource::Hashes() {
  std::int64_t n = currentIndex();
  Result<WindowCert> current = window(n);
  if (!current) return Fail(current.error());
  Result<WindowCert> next = window(n + 1);
  if (!next) return Fail(next.error());
  return std::vector<std::string>{std::move(current->hash), std::move(next->hash)};
}

}  // namespace lunvo::webtransport
