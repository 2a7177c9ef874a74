// Who may start a connection, and the packets a server sends without one:
// refusals, Retry (address validation), version negotiation and stateless
// resets (RFC 9000 §5.2.2, §8.1, §6, §10.3).
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "quic_endpoint.h"
#include "log.h"

namespace lunvo::webtransport::h3 {

namespace {

constexpr std::size_t kScidLen = 18;
// A Retry token is good for this long (RFC 9000 §8.1.3 leaves it to us).
constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;
// Stateless resets: at most this many a second, in bursts of as many, for
// the whole server; and for each source (IPv4 address or IPv6 /64) a tenth
// of that, in a table of this many buckets.
constexpr double kResetsPerSecond = 100;
constexpr double kResetsPerSourcePerSecond = 10;
constexpr std::size_t kResetSources = 256;
// RFC 9000 §10.3: a reset must look like a short-header packet (at least
// 21 bytes) and stay smaller than what triggered it, so two endpoints
// cannot keep resetting each other.
constexpr std::size_t kMinResetLength = 21;
constexpr std::size_t kMaxResetLength = 43;

struct Secrets {
  std::array<std::uint8_t, 32> retry{};
  std::array<std::uint8_t, 32> reset{};
  std::uint64_t source_seed = 0;  // keys the hash of sources to buckets
};

// One per process: a server that replaces another on the same port (a
// restart of the listener) can still reset the old one's connections.
const Secrets& ProcessSecrets() {
  static const Secrets secrets = [] {
    Secrets s;
    gnutls_rnd(GNUTLS_RND_KEY, s.retry.data(), s.retry.size());
    gnutls_rnd(GNUTLS_RND_KEY, s.reset.data(), s.reset.size());
    gnutls_rnd(GNUTLS_RND_KEY, &s.source_seed, sizeof s.source_seed);
    return s;
  }();
  return secrets;
}

// Takes one token from a bucket that refills at rate a second up to burst.
bool TakeToken(double& tokens, ngtcp2_tstamp& refill, double rate, double burst,
               ngtcp2_tstamp now) {
  if (refill == 0) {
    tokens = burst;  // a bucket starts full
  } else {
    const double elapsed = static_cast<double>(now - refill) / NGTCP2_SECONDS;
    tokens = std::min(burst, tokens + elapsed * rate);
  }
  refill = now;
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

// The bucket of a source: a keyed hash (a peer cannot aim at another's
// bucket without the seed), mixed by splitmix64 steps.
std::size_t SourceBucket(const AddressKey& k) {
  std::uint64_t h = ProcessSecrets().source_seed;
  for (std::size_t i = 0; i < k.ip.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, k.ip.data() + i, 8);
    h ^= word;
    h += 0x9e3779b97f4a7c15ull;
    h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ull;
    h = (h ^ (h >> 27)) * 0x94d049bb133111ebull;
    h ^= h >> 31;
  }
  return static_cast<std::size_t>(h % kResetSources);
}

}  // namespace

void Endpoint::ResetToken(const ngtcp2_cid& cid, std::uint8_t* token) const {
  const auto& secret = ProcessSecrets().reset;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), &cid) != 0) {
    gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
  }
}

void Endpoint::Admit(std::span<const std::uint8_t> data, const ngtcp2_path& path,
                     std::int64_t waited) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  if (hd.type != NGTCP2_PKT_INITIAL) return;  // 0-RTT ahead of its Initial
  const ServerOptions& opts = config_.options;
  const AddressKey addr = AddressKey::Of(path.remote.addr);
  auto per = per_address_.find(addr);
  const std::size_t from_here = per == per_address_.end() ? 0 : per->second;
  if (stopping_ || conns_.size() >= opts.max_connections ||
      from_here >= opts.max_connections_per_address) {
    // RFC 9000 §5.2.2: a server that cannot take the connection says so,
    // and the client gives up at once instead of at its handshake timeout.
    ++refused_;
    SendInitialClose(hd, path, NGTCP2_CONNECTION_REFUSED);
    return;
  }
  // New clients come faster than the loop completes their handshakes: this
  // Initial waited too long behind others, and more handshakes are under
  // way or waiting. Taking it would lengthen the wait of everything behind
  // it, so it is refused now at the cost of one small packet, and its
  // client learns it at once instead of after its timeout.
  if (waited > opts.max_initial_wait.count() &&
      half_open_ + initials_.size() >= opts.busy_backlog) {
    ++refused_;
    ++refused_busy_;
    SendInitialClose(hd, path, NGTCP2_CONNECTION_REFUSED);
    return;
  }
  // RFC 9000 §8.1.2: past a number of half-open connections a client must
  // first prove it receives at its address, so spoofed Initials cost a
  // Retry packet and no state.
  ngtcp2_cid original{};
  bool retried = false;
  if (hd.tokenlen > 0 && hd.token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY2) {
    const auto& secret = ProcessSecrets().retry;
    if (ngtcp2_crypto_verify_retry_token2(&original, hd.token, hd.tokenlen, secret.data(),
                                          secret.size(), hd.version, path.remote.addr,
                                          path.remote.addrlen, &hd.dcid, kRetryTokenLifetime,
                                          Now()) != 0) {
      SendInitialClose(hd, path, NGTCP2_INVALID_TOKEN);  // RFC 9000 §8.1.3
      return;
    }
    retried = true;
  } else if (half_open_ >= opts.retry_threshold) {
    SendRetry(hd, path);
    return;
  }
  Connection::Address local, remote;
  CopyAddress(local, path.local);
  CopyAddress(remote, path.remote);
  const std::uint64_t key = next_key_++;
  auto c = Connection::Accept(*this, key, hd, retried ? &original : nullptr, local, remote);
  if (!c) {
    log::Debug("QUIC connection refused", {{"error", c.error()}});
    return;
  }
  Connection* raw = c->get();
  raw->slot.address = addr;
  raw->slot.counted = true;
  raw->slot.half_open = true;
  ++per_address_[addr];
  ++half_open_;
  conns_.emplace(key, std::move(*c));
  raw->OnPacket(path, data);
  MarkDirty(*raw);
}

void Endpoint::SendVersionNegotiation(const ngtcp2_version_cid& vc, const ngtcp2_path& path) {
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
  std::uint8_t unused_bits;
  gnutls_rnd(GNUTLS_RND_NONCE, &unused_bits, 1);
  // RFC 9000 §6.1: QUIC v1 is the one version offered; the reserved version
  // keeps clients from relying on the list's shape (RFC 9000 §15).
  const std::array<std::uint32_t, 2> versions{0x1a2a3a4a, NGTCP2_PROTO_VER_V1};
  ngtcp2_ssize n =
      ngtcp2_pkt_write_version_negotiation(buf.data(), buf.size(), unused_bits, vc.scid, vc.scidlen,
                                           vc.dcid, vc.dcidlen, versions.data(), versions.size());
  if (n <= 0) return;
  Send({buf.data(), static_cast<std::size_t>(n)}, path);
}

void Endpoint::SendRetry(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path) {
  ngtcp2_cid scid{};
  scid.datalen = kScidLen;
  gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN2> token;
  const auto& secret = ProcessSecrets().retry;
  ngtcp2_ssize tokenlen = ngtcp2_crypto_generate_retry_token2(
      token.data(), secret.data(), secret.size(), hd.version, path.remote.addr,
      path.remote.addrlen, &scid, &hd.dcid, Now());
  if (tokenlen < 0) return;
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
  ngtcp2_ssize n = ngtcp2_crypto_write_retry(buf.data(), buf.size(), hd.version, &hd.scid, &scid,
                                             &hd.dcid, token.data(),
                                             static_cast<std::size_t>(tokenlen));
  if (n <= 0) return;
  ++retries_;
  Send({buf.data(), static_cast<std::size_t>(n)}, path);
}

void Endpoint::SendInitialClose(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path,
                                std::uint64_t code) {
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
  ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(buf.data(), buf.size(), hd.version,
                                                        &hd.scid, &hd.dcid, code, nullptr, 0);
  if (n <= 0) return;
  Send({buf.data(), static_cast<std::size_t>(n)}, path);
}

void Endpoint::SendStatelessReset(const ngtcp2_version_cid& vc, std::size_t received,
                                  const ngtcp2_path& path) {
  if (received <= kMinResetLength || vc.dcidlen != kScidLen) return;
  if (!TakeResetToken(path.remote.addr, Now())) return;
  ngtcp2_cid cid{};
  cid.datalen = vc.dcidlen;
  std::memcpy(cid.data, vc.dcid, vc.dcidlen);
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
  ResetToken(cid, token.data());
  const std::size_t length = std::min(received - 1, kMaxResetLength);
  std::array<std::uint8_t, kMaxResetLength> random;
  const std::size_t randlen = length - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
  gnutls_rnd(GNUTLS_RND_NONCE, random.data(), randlen);
  std::array<std::uint8_t, kMaxResetLength> buf;
  ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(buf.data(), buf.size(), token.data(),
                                                    random.data(), randlen);
  if (n <= 0) return;
  ++resets_;
  Send({buf.data(), static_cast<std::size_t>(n)}, path);
}

bool Endpoint::TakeResetToken(const sockaddr* remote, ngtcp2_tstamp now) {
  if (reset_by_source_.empty()) reset_by_source_.resize(kResetSources);
  ResetBucket& own = reset_by_source_[SourceBucket(AddressKey::Of(remote))];
  // The source's own share first: a source past it spends nothing of the
  // server's.
  if (!TakeToken(own.tokens, own.refill, kResetsPerSourcePerSecond, kResetsPerSourcePerSecond,
                 now)) {
    return false;
  }
  return TakeToken(reset_all_.tokens, reset_all_.refill, kResetsPerSecond, kResetsPerSecond, now);
}

}  // namespace lunvo::webtransport::h3
