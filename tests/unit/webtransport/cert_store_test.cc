#include "cert_store.h"

#include <gmock/gmock.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file_test_support.h"
#include "log.h"
#include "test_support.h"

namespace lunvo {
using namespace lunvo::webtransport;
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::seconds;
using std::chrono::system_clock;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;

// ---- helpers ----

using testing_support::InodeOf;
using testing_support::Listing;
using testing_support::LogCapture;
using testing_support::ModeOf;
using testing_support::ReadText;
using testing_support::TempDir;
using testing_support::ToBytes;
using testing_support::WriteText;

// SHA-256 key identifier of a key's public half.
std::string KeyId(gnutls_x509_privkey_t key) {
  unsigned char id[64];
  size_t size = sizeof id;
  EXPECT_EQ(gnutls_x509_privkey_get_key_id(key, GNUTLS_KEYID_USE_SHA256, id, &size), 0);
  return std::string(reinterpret_cast<char*>(id), size);
}

struct KeyDeleter {
  void operator()(gnutls_x509_privkey_t k) const { gnutls_x509_privkey_deinit(k); }
};
using UniqueKey = std::unique_ptr<gnutls_x509_privkey_int, KeyDeleter>;

UniqueKey Generate(gnutls_pk_algorithm_t algo, unsigned bits) {
  gnutls_x509_privkey_t k = nullptr;
  EXPECT_EQ(gnutls_x509_privkey_init(&k), 0);
  EXPECT_EQ(gnutls_x509_privkey_generate2(k, algo, bits, 0, nullptr, 0), 0);
  return UniqueKey(k);
}

std::string Pkcs8Pem(gnutls_x509_privkey_t k) {
  gnutls_datum_t out{};
  EXPECT_EQ(
      gnutls_x509_privkey_export2_pkcs8(k, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &out),
      0);
  std::string pem(reinterpret_cast<char*>(out.data), out.size);
  gnutls_free(out.data);
  return pem;
}

// The key's own (non-PKCS#8) form; for an EC key that is SEC 1 (RFC 5915).
std::string NativePem(gnutls_x509_privkey_t k) {
  gnutls_datum_t out{};
  EXPECT_EQ(gnutls_x509_privkey_export2(k, GNUTLS_X509_FMT_PEM, &out), 0);
  std::string pem(reinterpret_cast<char*>(out.data), out.size);
  gnutls_free(out.data);
  return pem;
}

// Replaces the PEM label of a block, keeping its content.
std::string Relabel(std::string pem, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = pem.find(from, pos)) != std::string::npos; pos += to.size()) {
    pem.replace(pos, from.size(), to);
  }
  return pem;
}

// A P-256 key whose stored public point belongs to another key.
std::string MismatchedP256Pem() {
  UniqueKey a = Generate(GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1));
  UniqueKey b = Generate(GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1));
  auto point = [](gnutls_x509_privkey_t k) {
    gnutls_ecc_curve_t curve;
    gnutls_datum_t x{}, y{}, d{};
    EXPECT_EQ(gnutls_x509_privkey_export_ecc_raw(k, &curve, &x, &y, &d), 0);
    auto fixed = [](gnutls_datum_t v) {  // 32 bytes, dropping a sign byte
      std::string s(reinterpret_cast<char*>(v.data), v.size);
      gnutls_free(v.data);
      if (s.size() > 32) return s.substr(s.size() - 32);
      return std::string(32 - s.size(), '\0') + s;
    };
    std::string p(1, '\x04');  // uncompressed point
    p += fixed(x);
    p += fixed(y);
    gnutls_free(d.data);
    return p;
  };
  gnutls_datum_t der{};
  EXPECT_EQ(gnutls_x509_privkey_export2_pkcs8(a.get(), GNUTLS_X509_FMT_DER, nullptr,
                                              GNUTLS_PKCS_PLAIN, &der),
            0);
  std::string bytes(reinterpret_cast<char*>(der.data), der.size);
  gnutls_free(der.data);
  std::string pa = point(a.get()), pb = point(b.get());
  std::size_t at = bytes.find(pa);
  EXPECT_NE(at, std::string::npos);
  bytes.replace(at, pa.size(), pb);
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(bytes.data()),
                    static_cast<unsigned>(bytes.size())};
  gnutls_datum_t pem{};
  EXPECT_EQ(gnutls_pem_base64_encode2("PRIVATE KEY", &in, &pem), 0);
  std::string out(reinterpret_cast<char*>(pem.data), pem.size);
  gnutls_free(pem.data);
  return out;
}

// Keys made once for all cases (RSA generation is slow).
struct Fixtures {
  UniqueKey p256 = Generate(GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1));
  std::string p256_pem = Pkcs8Pem(p256.get());
  std::string p256_sec1_pem = NativePem(p256.get());
  std::string p384_pem =
      Pkcs8Pem(Generate(GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP384R1)).get());
  std::string rsa_pem = Pkcs8Pem(Generate(GNUTLS_PK_RSA, 2048).get());
  std::string ed25519_pem = Pkcs8Pem(
      Generate(GNUTLS_PK_EDDSA_ED25519, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_ED25519)).get());
  std::string mismatched_pem = MismatchedP256Pem();
  std::string p256_id = KeyId(p256.get());
};

const Fixtures& Keys() {
  static const Fixtures* f = new Fixtures();
  return *f;
}

// ---- key file ----

enum class Disk {
  kCreated,    // a new key file, mode 0600, alone in its directory
  kReplaced,   // as kCreated, and different from what was there
  kKeptAside,  // a new key file, and what was there under the name the warning gives
  kUntouched,  // the same file, byte for byte and inode
};

struct KeyFileCase {
  const char* name;
  // Prepares dir/"key.pem" (or leaves it missing); returns the key path.
  std::function<fs::path(const fs::path& dir)> setup;
  std::string want_error;    // exact text; empty: a key is returned
  std::string want_warning;  // the warning's "error"; empty: no record at all
  Disk disk = Disk::kUntouched;
  bool same_key_as_fixture = false;
};

void PrintTo(const KeyFileCase& c, std::ostream* os) { *os << c.name; }

// A key file as the sidecar would have it: the user's own, mode 0600.
fs::path WithFile(const fs::path& dir, std::string_view content) {
  WriteText(dir / "key.pem", content);
  fs::permissions(dir / "key.pem", fs::perms::owner_read | fs::perms::owner_write);
  return dir / "key.pem";
}

std::vector<KeyFileCase> KeyFileCases() {
  // Keys are made lazily, when a case runs, not when the cases are listed.
  return {
      {"MissingFileAndDirectories", [](const fs::path& d) { return d / "a" / "b" / "key.pem"; }, "",
       "", Disk::kCreated},
      {"EmptyFile", [](const fs::path& d) { return WithFile(d, ""); }, "", "no PRIVATE KEY block",
       Disk::kReplaced},
      {"Sec1EcKey", [](const fs::path& d) { return WithFile(d, Keys().p256_sec1_pem); }, "", "",
       Disk::kUntouched, true},
      {"OpensslEcparamGenkey",
       [](const fs::path& d) {
         return WithFile(d,
                         "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n"
                         "-----END EC PARAMETERS-----\n" +
                             Keys().p256_sec1_pem);
       },
       "", "", Disk::kUntouched, true},
      {"CertificateThenKey",
       [](const fs::path& d) {
         return WithFile(d, "-----BEGIN CERTIFICATE-----\nMIIBAA==\n-----END CERTIFICATE-----\n" +
                                Keys().p256_pem);
       },
       "", "", Disk::kUntouched, true},
      {"Sec1ContentUnderPkcs8Label",
       [](const fs::path& d) {
         return WithFile(d, Relabel(Keys().p256_sec1_pem, "EC PRIVATE KEY", "PRIVATE KEY"));
       },
       "", gnutls_strerror(GNUTLS_E_ASN1_TAG_ERROR), Disk::kKeptAside},
      {"TextFile", [](const fs::path& d) { return WithFile(d, "my notes\n"); }, "",
       "no PRIVATE KEY block", Disk::kKeptAside},
      {"Rsa", [](const fs::path& d) { return WithFile(d, Keys().rsa_pem); }, "",
       "not an ECDSA P-256 key", Disk::kKeptAside},
      {"Ed25519", [](const fs::path& d) { return WithFile(d, Keys().ed25519_pem); }, "",
       "not an ECDSA P-256 key", Disk::kKeptAside},
      {"P384", [](const fs::path& d) { return WithFile(d, Keys().p384_pem); }, "",
       "not an ECDSA P-256 key", Disk::kKeptAside},
      {"PublicPointOfAnotherKey",
       [](const fs::path& d) { return WithFile(d, Keys().mismatched_pem); }, "",
       gnutls_strerror(GNUTLS_E_ILLEGAL_PARAMETER), Disk::kKeptAside},
      {"TextBeforeValidBlock",
       [](const fs::path& d) { return WithFile(d, "my device key\n\n" + Keys().p256_pem); }, "", "",
       Disk::kUntouched, true},
      {"ValidBlockAfterBlockOfAnotherType",
       [](const fs::path& d) { return WithFile(d, Keys().p256_sec1_pem + Keys().p256_pem); }, "",
       "", Disk::kUntouched, true},
      {"ValidKey", [](const fs::path& d) { return WithFile(d, Keys().p256_pem); }, "", "",
       Disk::kUntouched, true},
      {"DirectoryAtPath",
       [](const fs::path& d) {
         fs::create_directory(d / "key.pem");
         WriteText(d / "key.pem" / "inside", "x");
         return d / "key.pem";
       },
       "reading the WebTransport key: read @/key.pem: Is a directory"},
  };
}

class KeyFileTest : public testing::TestWithParam<KeyFileCase> {};

TEST_P(KeyFileTest, LoadsReplacesOrFails) {
  const KeyFileCase& c = GetParam();
  TempDir tmp;
  fs::path path = c.setup(tmp.path());
  bool existed = fs::exists(path);
  std::string before = existed && fs::is_regular_file(path) ? ReadText(path) : "";
  ino_t inode_before = existed ? InodeOf(path) : 0;
  auto listing_before = Listing(tmp.path());

  LogCapture logs;
  Result<CertKey> key = loadOrCreateCertKey(path.string());

  std::vector<nlohmann::json> records = logs.Records();
  if (c.want_warning.empty()) {
    EXPECT_TRUE(records.empty()) << records.front().dump();
  } else {
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["level"], "WARN");
    EXPECT_EQ(records[0]["msg"], "WebTransport key file is unusable; making a new one");
    EXPECT_EQ(records[0]["error"], c.want_warning);
    EXPECT_EQ(records[0].contains("keptAs"), c.disk == Disk::kKeptAside);
  }

  if (!c.want_error.empty()) {
    ASSERT_FALSE(key);
    std::string want = c.want_error;
    want.replace(want.find('@'), 1, tmp.path().string());
    EXPECT_EQ(key.error().text(), want);
    ASSERT_NE(key.error().cause(), nullptr);
    EXPECT_EQ(key.error().cause()->sys_errno(), EISDIR);
    EXPECT_EQ(Listing(tmp.path()), listing_before);
    EXPECT_EQ(Listing(path), std::set<std::string>{"inside"});
    return;
  }
  ASSERT_TRUE(key) << key.error().text();

  std::string after = ReadText(path);
  switch (c.disk) {
    case Disk::kUntouched:
      EXPECT_EQ(after, before);
      EXPECT_EQ(InodeOf(path), inode_before);
      break;
    case Disk::kKeptAside: {
      // Nothing that was there is lost: it is under the name the warning gives.
      const std::string kept = records.at(0).value("keptAs", "");
      EXPECT_EQ(records[0]["path"], path.string());
      EXPECT_THAT(kept, MatchesRegex(path.string() + "\\.unusable-[0-9a-f]{12}"));
      EXPECT_EQ(ReadText(kept), before);
      EXPECT_EQ(InodeOf(kept), inode_before);
      EXPECT_EQ(Listing(path.parent_path()),
                (std::set<std::string>{"key.pem", fs::path(kept).filename().string()}));
      EXPECT_EQ(ModeOf(path), 0600);
      break;
    }
    case Disk::kReplaced:
      EXPECT_NE(after, before);
      [[fallthrough]];
    case Disk::kCreated: {
      EXPECT_EQ(ModeOf(path), 0600);
      EXPECT_EQ(Listing(path.parent_path()), std::set<std::string>{"key.pem"});
      EXPECT_THAT(after, MatchesRegex("-----BEGIN PRIVATE KEY-----\n"
                                      "([A-Za-z0-9+/=]{1,64}\n)+"
                                      "-----END PRIVATE KEY-----\n"));
      Result<CertKey> stored = parseCertKey(ToBytes(after));
      ASSERT_TRUE(stored) << stored.error().text();
      EXPECT_EQ(KeyId(stored->get()), KeyId(key->get()));
      break;
    }
  }
  if (c.same_key_as_fixture) {
    EXPECT_EQ(KeyId(key->get()), Keys().p256_id);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyFileTest, testing::ValuesIn(KeyFileCases()),
                         [](const auto& info) { return info.param.name; });

TEST(KeyFile, NewDirectoriesAre0700AndASecondLoadReusesTheKey) {
  TempDir tmp;
  fs::path path = tmp.path() / "a" / "b" / "key.pem";
  Result<CertKey> first = loadOrCreateCertKey(path.string());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(ModeOf(tmp.path() / "a"), 0700);
  EXPECT_EQ(ModeOf(tmp.path() / "a" / "b"), 0700);
  std::string content = ReadText(path);
  ino_t inode = InodeOf(path);

  LogCapture logs;
  Result<CertKey> second = loadOrCreateCertKey(path.string());
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(KeyId(second->get()), KeyId(first->get()));
  EXPECT_EQ(ReadText(path), content);
  EXPECT_EQ(InodeOf(path), inode);
  EXPECT_TRUE(logs.Records().empty());
}

TEST(KeyFile, ExistingDirectoriesKeepTheirMode) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "d");
  ::chmod((tmp.path() / "d").c_str(), 0755);
  ASSERT_TRUE(loadOrCreateCertKey((tmp.path() / "d" / "key.pem").string()));
  EXPECT_EQ(ModeOf(tmp.path() / "d"), 0755);
}

TEST(KeyFile, FailedSaveReturnsNoKeyAndLeavesNoTemporaryFile) {
  TempDir tmp;
  // The directory part is created, but nothing can be renamed onto a path
  // that names a directory.
  fs::path path = tmp.path() / "d" / "";
  Result<CertKey> key = loadOrCreateCertKey(path.string());
  ASSERT_FALSE(key);
  EXPECT_THAT(key.error().text(), testing::StartsWith("saving the WebTransport key: rename "));
  ASSERT_NE(key.error().cause(), nullptr);
  EXPECT_EQ(key.error().cause()->code(), ErrorCode::kSystem);
  EXPECT_TRUE(Listing(tmp.path() / "d").empty());
}

// A FIFO at the key path would block the read until some writer appeared.
TEST(KeyFile, FifoAtThePathIsRefusedAtOnce) {
  TempDir tmp;
  fs::path path = tmp.path() / "key.pem";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto key = std::async(std::launch::async, [&] { return loadOrCreateCertKey(path.string()); });
  if (key.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "reading the key waits on the FIFO";
    std::ofstream unblock(path);  // a writer that goes away at once: the read ends
  }
  Result<CertKey> got = key.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "reading the WebTransport key: read " + path.string() + ": not a regular file");
  EXPECT_TRUE(fs::is_fifo(path));
}

TEST(KeyFile, OversizedFileIsRefusedAndKept) {
  TempDir tmp;
  std::string content = Keys().p256_pem + std::string(kMaxKeyFileSize, '\n');
  fs::path path = WithFile(tmp.path(), content);
  Result<CertKey> key = loadOrCreateCertKey(path.string());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text(), "reading the WebTransport key: read " + path.string() +
                                    ": larger than 65536 bytes");
  EXPECT_EQ(ReadText(path), content);
  // At the limit the key is read as before.
  fs::path at_limit = WithFile(tmp.path(), content.substr(0, kMaxKeyFileSize));
  Result<CertKey> ok = loadOrCreateCertKey(at_limit.string());
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(KeyId(ok->get()), Keys().p256_id);
}

// A key another account planted is never used; a key of our own that
// others can read is made owner-only. Both are decided on the opened file.
TEST(KeyFile, OwnershipAndModeAreChecked) {
  TempDir tmp;
  const fs::path path = WithFile(tmp.path(), Keys().p256_pem);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  {
    LogCapture logs;
    Result<CertKey> key = loadOrCreateCertKey(path.string());
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(KeyId(key->get()), Keys().p256_id);
    EXPECT_EQ(ModeOf(path), 0600);
    auto records = logs.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["msg"],
              "WebTransport key file was open to other users; made it owner-only");
    EXPECT_EQ(records[0]["path"], path.string());
    EXPECT_EQ(records[0]["mode"], "0644");
  }
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  const uid_t other = 54321;
  ASSERT_EQ(::chown(path.c_str(), other, other), 0);
  const std::string before = ReadText(path);
  Result<CertKey> key = loadOrCreateCertKey(path.string());
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text(), "reading the WebTransport key: " + path.string() +
                                    " belongs to another user (uid 54321)");
  EXPECT_EQ(ReadText(path), before);
  EXPECT_EQ(Listing(tmp.path()), std::set<std::string>{"key.pem"});
}

TEST(KeyFile, PathWithANulByteIsRefused) {
  TempDir tmp;
  const std::string path = (tmp.path() / "key.pem").string() + std::string("\0.txt", 5);
  Result<CertKey> key = loadOrCreateCertKey(path);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text(), "reading the WebTransport key: the key path contains a NUL byte");
  EXPECT_TRUE(Listing(tmp.path()).empty());
}

TEST(ParseCertKey, FirstBlockDecidesAndMalformedBlocksAreSkipped) {
  const std::string& good = Keys().p256_pem;
  // A block around a short body: a body that decodes reaches the key parser
  // (and fails there), one that does not leaves no block.
  const auto block = [](std::string_view body) {
    return "-----BEGIN PRIVATE KEY-----\n" + std::string(body) + "\n-----END PRIVATE KEY-----\n";
  };
  const std::string decoded = gnutls_strerror(GNUTLS_E_ASN1_TAG_ERROR);
  struct Case {
    const char* name;
    std::string data;
    std::string want_error;  // empty: the fixture key
  } cases[] = {
      {"crlf line ends", Relabel(good, "\n", "\r\n"), ""},
      {"rfc 1421 headers", Relabel(good, "KEY-----\nM", "KEY-----\nNote: x\n\nM"), ""},
      {"begin not at a line start", "x" + good, "no PRIVATE KEY block"},
      {"label with different case", Relabel(good, "PRIVATE KEY", "Private Key"),
       "no PRIVATE KEY block"},
      {"end label differs", good.substr(0, good.find("-----END")) + "-----END EC KEY-----\n",
       "no PRIVATE KEY block"},
      {"no end line", good.substr(0, good.find("-----END")), "no PRIVATE KEY block"},
      {"bad base64 then a good block", Relabel(good, "KEY-----\nM", "KEY-----\n*M") + good, ""},
      {"encrypted pkcs8 label", Relabel(good, "PRIVATE KEY", "ENCRYPTED PRIVATE KEY"),
       "no PRIVATE KEY block"},
      {"empty block", "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n",
       gnutls_strerror(GNUTLS_E_ASN1_TAG_ERROR)},
      {"padded body", block("AQ=="), decoded},
      {"unused bits set under two pads", block("AR=="), decoded},
      {"unused bits set under one pad", block("AQF="), decoded},
      {"blanks inside the body", block(" A Q\t= =\r"), decoded},
      {"missing padding", block("AQ"), "no PRIVATE KEY block"},
      {"three pads", block("A==="), "no PRIVATE KEY block"},
      {"padding before the last group", block("AQ==AQ=="), "no PRIVATE KEY block"},
      {"dash inside the body", block("A-Q="), "no PRIVATE KEY block"},
      {"url-safe digit", block("A_Q="), "no PRIVATE KEY block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<CertKey> key = parseCertKey(ToBytes(c.data));
    if (c.want_error.empty()) {
      ASSERT_TRUE(key) << key.error().text();
      EXPECT_EQ(KeyId(key->get()), Keys().p256_id);
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().text(), c.want_error);
    }
  }
}

// ---- windows and certificates ----

TEST(CertHash, IsUnpaddedUrlSafeBase64OfSha256) {
  EXPECT_EQ(certHash(ToBytes("abc")), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
}

system_clock::time_point At(std::int64_t unix_seconds) {
  return system_clock::time_point(seconds(unix_seconds));
}

TEST(CertWindow, IndexAndStart) {
  EXPECT_EQ(certWindowStart(2900).time_since_epoch().count(), 1753920000);
  EXPECT_EQ(certWindowStart(0).time_since_epoch().count(), 0);
  EXPECT_EQ(certWindowStart(-1).time_since_epoch().count(), -604800);

  struct Case {
    system_clock::time_point now;
    std::int64_t want;
  } cases[] = {
      {At(1753920000), 2900},
      {At(1753919999), 2899},
      {At(1753920000) - std::chrono::milliseconds(1), 2899},  // the fraction is dropped
      {At(1753920000 + 604799), 2900},
      {At(0), 0},
      {At(-1), 0},  // truncating division
      {At(-604800), -1},
  };
  for (const Case& c : cases) {
    certSource src(CertKey(), [&] { return c.now; });
    EXPECT_EQ(src.currentIndex(), c.want) << c.now.time_since_epoch().count();
  }
}

std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// certtool's view of a certificate.
std::string Describe(std::span<const std::uint8_t> der) {
  TempDir tmp;
  fs::path file = tmp.path() / "c.der";
  WriteText(file, std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
  return RunCommand("certtool -i --inder --infile " + file.string() + " 2>&1");
}

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {kHex[c >> 4], kHex[c & 15]};
  return out;
}

// The serial as certtool prints it: the first eight bytes of the key's
// SHA-256 identifier with the top bits 01, then the window's n + 1 in
// eight bytes.
std::string SerialLine(const std::string& key_id, std::string_view window_hex) {
  std::string prefix = key_id.substr(0, 8);
  prefix[0] = static_cast<char>((static_cast<unsigned char>(prefix[0]) & 0x3f) | 0x40);
  return "\tSerial Number (hex): " + Hex(prefix) + std::string(window_hex) + "\n";
}

// Checks the certificate's signature with the key's public half, reading
// the DER by hand: Certificate ::= SEQUENCE { tbs, algorithm, BIT STRING }.
bool SignedBy(std::span<const std::uint8_t> der, gnutls_x509_privkey_t key) {
  auto header = [&](std::size_t at, std::size_t& len) -> std::size_t {
    std::size_t hl = 2;
    len = der[at + 1];
    if (len & 0x80) {
      int n = len & 0x7f;
      len = 0;
      for (int i = 0; i < n; ++i) len = (len << 8) | der[at + 2 + i];
      hl += n;
    }
    return hl;
  };
  std::size_t len;
  std::size_t tbs_at = header(0, len);
  std::size_t tbs_hl = header(tbs_at, len);
  std::size_t tbs_len = tbs_hl + len;
  std::size_t alg_at = tbs_at + tbs_len;
  std::size_t alg_hl = header(alg_at, len);
  std::size_t sig_at = alg_at + alg_hl + len;
  std::size_t sig_hl = header(sig_at, len);
  gnutls_datum_t tbs{const_cast<unsigned char*>(der.data() + tbs_at),
                     static_cast<unsigned>(tbs_len)};
  gnutls_datum_t sig{const_cast<unsigned char*>(der.data() + sig_at + sig_hl + 1),
                     static_cast<unsigned>(len - 1)};  // past the unused-bits byte
  gnutls_privkey_t priv;
  gnutls_pubkey_t pub;
  gnutls_privkey_init(&priv);
  gnutls_privkey_import_x509(priv, key, GNUTLS_PRIVKEY_IMPORT_COPY);
  gnutls_pubkey_init(&pub);
  gnutls_pubkey_import_privkey(pub, priv, 0, 0);
  int rc = gnutls_pubkey_verify_data2(pub, GNUTLS_SIGN_ECDSA_SHA256, 0, &tbs, &sig);
  gnutls_pubkey_deinit(pub);
  gnutls_privkey_deinit(priv);
  return rc >= 0;
}

TEST(WindowCertificate, FieldsAsAnotherParserReadsThem) {
  Result<CertKey> key = parseCertKey(ToBytes(Keys().p256_pem));
  ASSERT_TRUE(key);
  Result<WindowCert> w = windowCertificate(*key, 2900);
  ASSERT_TRUE(w) << w.error().text();
  std::span<const std::uint8_t> der = w->cert->der();
  EXPECT_EQ(w->hash, certHash(der));
  EXPECT_TRUE(SignedBy(der, key->get()));

  std::string info = Describe(der);
  EXPECT_THAT(info, HasSubstr("\tVersion: 3\n"));
  EXPECT_THAT(info, HasSubstr(SerialLine(Keys().p256_id, "0000000000000b55")));  // 2901
  EXPECT_THAT(info, HasSubstr("\tIssuer: CN=lunvo-device\n"));
  EXPECT_THAT(info, HasSubstr("\tSubject: CN=lunvo-device\n"));
  EXPECT_THAT(info, HasSubstr("\t\tNot Before: Wed Jul 30 00:00:00 UTC 2025\n"));
  EXPECT_THAT(info, HasSubstr("\t\tNot After: Tue Aug 12 00:00:00 UTC 2025\n"));
  EXPECT_THAT(info, HasSubstr("\tSubject Public Key Algorithm: EC/ECDSA\n"));
  EXPECT_THAT(info, HasSubstr("\t\tCurve:\tSECP256R1\n"));
  EXPECT_THAT(info, HasSubstr("\tSignature Algorithm: ECDSA-SHA256\n"));
  // Exactly these extensions: no alternative names, no path length.
  EXPECT_THAT(info, HasSubstr("\tExtensions:\n"
                              "\t\tKey Usage (critical):\n"
                              "\t\t\tDigital signature.\n"
                              "\t\tKey Purpose (not critical):\n"
                              "\t\t\tTLS WWW Server.\n"
                              "\t\tBasic Constraints (critical):\n"
                              "\t\t\tCertificate Authority (CA): FALSE\n"
                              "\tSignature Algorithm: ECDSA-SHA256\n"));
  // The stored key's public half, and the hash is the certificate's SHA-256.
  EXPECT_THAT(info, HasSubstr("Public Key ID:\n\t\tsha1:"));
  EXPECT_THAT(info, HasSubstr("\t\tsha256:" + Hex(Keys().p256_id) + "\n"));
  EXPECT_EQ(w->cert->privkey() != nullptr, true);
}

// The certificate is a function of key and window alone: the same key file
// read twice (as by two listeners or two processes) gives byte-identical
// certificates that verify; another window or another key does not.
TEST(WindowCertificate, SameKeyAndWindowGiveTheSameBytes) {
  Result<CertKey> first = parseCertKey(ToBytes(Keys().p256_pem));
  Result<CertKey> second = parseCertKey(ToBytes(Keys().p256_pem));
  Result<CertKey> other = GenerateCertKey();
  ASSERT_TRUE(first && second && other);
  Result<WindowCert> a = windowCertificate(*first, 2900);
  Result<WindowCert> b = windowCertificate(*second, 2900);
  Result<WindowCert> next = windowCertificate(*first, 2901);
  Result<WindowCert> foreign = windowCertificate(*other, 2900);
  ASSERT_TRUE(a && b && next && foreign);
  const auto der = [](const WindowCert& w) {
    auto d = w.cert->der();
    return std::vector<std::uint8_t>(d.begin(), d.end());
  };
  EXPECT_EQ(der(*a), der(*b));
  EXPECT_EQ(a->hash, b->hash);
  EXPECT_TRUE(SignedBy(a->cert->der(), second->get()));
  EXPECT_NE(next->hash, a->hash);
  EXPECT_NE(foreign->hash, a->hash);
}

// The serial names the key and the window: browsers that keep every
// certificate they met (NSS) refuse a second certificate with an issuer and
// serial they hold, and every key's certificates share the issuer name.
TEST(WindowCertificate, SerialNamesTheKeyAndTheWindow) {
  Result<CertKey> key = GenerateCertKey();
  Result<CertKey> other = GenerateCertKey();
  ASSERT_TRUE(key && other);
  for (auto [n, hex] : {std::pair<std::int64_t, std::string_view>{0, "0000000000000001"},
                        {2900, "0000000000000b55"},
                        {-1, "0000000000000000"},
                        {-2, "ffffffffffffffff"}}) {
    Result<WindowCert> mine = windowCertificate(*key, n);
    Result<WindowCert> theirs = windowCertificate(*other, n);
    ASSERT_TRUE(mine && theirs) << n;
    EXPECT_THAT(Describe(mine->cert->der()), HasSubstr(SerialLine(KeyId(key->get()), hex))) << n;
    EXPECT_THAT(Describe(theirs->cert->der()), HasSubstr(SerialLine(KeyId(other->get()), hex)))
        << n;
  }

  // Far outside X.509's four-digit years: an error, not a wrapped-around time.
  Result<WindowCert> far = windowCertificate(*key, std::int64_t{1} << 62);
  ASSERT_FALSE(far);
  EXPECT_THAT(far.error().text(), testing::StartsWith("creating the WebTransport certificate: "));
}

// A source at a clock the test moves.
class SourceTest : public testing::Test {
 protected:
  SourceTest() : src_(MakeKey(), [this] { return At(now_.load()); }) {}
  static CertKey MakeKey() {
    Result<CertKey> k = GenerateCertKey();
    EXPECT_TRUE(k);
    return std::move(*k);
  }
  std::atomic<std::int64_t> now_{1753920000 + 3600};  // in window 2900
  certSource src_;
};

TEST_F(SourceTest, HashesAreTwoStableUrlSafeTexts) {
  Result<std::vector<std::string>> h = src_.Hashes();
  ASSERT_TRUE(h) << h.error().text();
  ASSERT_EQ(h->size(), 2u);
  for (const std::string& s : *h) EXPECT_THAT(s, MatchesRegex("[A-Za-z0-9_-]{43}"));
  EXPECT_NE((*h)[0], (*h)[1]);
  EXPECT_EQ((*h)[0], certHash(src_.window(2900)->cert->der()));
  EXPECT_EQ((*h)[1], certHash(src_.window(2901)->cert->der()));

  now_ += 6 * 86400;  // later in the same window
  Result<std::vector<std::string>> again = src_.Hashes();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *h);
}

TEST_F(SourceTest, RolloverServesTheCertificateReportedSecond) {
  Result<std::vector<std::string>> before = src_.Hashes();
  ASSERT_TRUE(before);
  auto old_cert = src_.GetCertificate();
  ASSERT_TRUE(old_cert);
  EXPECT_EQ(certHash((*old_cert)->der()), (*before)[0]);

  now_ = 1753920000 + 604800;  // exactly on the boundary: already the new window
  auto served = src_.GetCertificate();
  ASSERT_TRUE(served);
  EXPECT_EQ(certHash((*served)->der()), (*before)[1]);

  Result<std::vector<std::string>> after = src_.Hashes();
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)[0], (*before)[1]);
  EXPECT_NE((*after)[1], (*before)[1]);
  // Still the very same certificate object, not a re-signed one.
  EXPECT_EQ(src_.GetCertificate()->get(), served->get());
}

TEST_F(SourceTest, CreationPrunesWindowsBelowThePreviousOne) {
  auto w10 = src_.window(10), w11 = src_.window(11);
  ASSERT_TRUE(w10 && w11);
  // A cache hit prunes nothing, whatever its index.
  ASSERT_TRUE(src_.window(11));
  // Creating 12 keeps 11 and drops 10.
  auto w12 = src_.window(12);
  ASSERT_TRUE(w12);
  EXPECT_EQ(src_.window(11)->cert, w11->cert);
  // Creating a lower window drops nothing above it.
  ASSERT_TRUE(src_.window(5));
  EXPECT_EQ(src_.window(11)->cert, w11->cert);
  EXPECT_EQ(src_.window(12)->cert, w12->cert);
  // 10 was dropped: asking again signs anew, and the signature being
  // deterministic, gives the very same certificate.
  auto again = src_.window(10);
  ASSERT_TRUE(again);
  EXPECT_NE(again->cert, w10->cert);
  EXPECT_EQ(again->hash, w10->hash);
}

TEST_F(SourceTest, FailedCreationCachesAndPrunesNothing) {
  auto w = src_.window(2900);
  ASSERT_TRUE(w);
  std::int64_t far = std::int64_t{1} << 40;
  Result<WindowCert> bad = src_.window(far);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), testing::StartsWith("creating the WebTransport certificate: "));
  EXPECT_EQ(src_.window(2900)->cert, w->cert);
}

TEST_F(SourceTest, ConcurrentHandshakesShareOneSigning) {
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<const h3::TlsCertificate>> got(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      auto c = src_.GetCertificate();
      if (c) got[i] = *c;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& c : got) {
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c, got[0]);
  }
  EXPECT_EQ(src_.window(2900)->cert, got[0]);
}

TEST(CertSource, SystemClockWhenNoneIsGiven) {
  Result<CertKey> key = GenerateCertKey();
  ASSERT_TRUE(key);
  certSource src(std::move(*key), nullptr);
  std::int64_t expect =
      std::chrono::floor<seconds>(system_clock::now().time_since_epoch()).count() / 604800;
  EXPECT_NEAR(static_cast<double>(src.currentIndex()), static_cast<double>(expect), 1);
}

}  // namespace
}  // namespace lunvo
