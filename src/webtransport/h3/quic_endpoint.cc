#include "quic_endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

#include "log.h"
#include "platform_io.h"

namespace lunvo::webtransport::h3 {

namespace {

constexpr std::size_t kScidLen = 18;
// Receive batch: udp::kRxBatch buffers of 64 KiB (1 MiB), allocated once
// per endpoint.
constexpr int kMaxBatchesPerWake = 4;
// A stopping server keeps its socket until peers have sent nothing for this
// long (within its drain timeout); see Drained.
constexpr ngtcp2_duration kStopQuiet = 100 * NGTCP2_MILLISECONDS;
// New clients admitted in one pass of the loop take at most this long
// (about four handshakes), so the datagrams of established connections are
// read and served between slices however many clients wait.
constexpr ngtcp2_duration kAdmissionSlice = 2 * NGTCP2_MILLISECONDS;
// At most this many new clients' first packets wait to be admitted; past
// it they are refused at once (a flood's backlog in a few MiB at most).
constexpr std::size_t kMaxWaitingInitials = 1024;

std::int64_t RealNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}
// TLS 1.3 only. AES-128-GCM first (what browsers prefer where the CPU has
// AES instructions: 10 rounds to AES-256's 14), then the others; the
// server picks by its own order.
constexpr char kPriority[] =
    "%DISABLE_TLS13_COMPAT_MODE:%SERVER_PRECEDENCE:NORMAL:-VERS-ALL:+VERS-TLS1.3:"
    "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305";

int RetrieveCertificate(gnutls_session_t session, const gnutls_cert_retr_st*,
                        gnutls_pcert_st** certs, unsigned int* ncerts, gnutls_ocsp_data_st** ocsp,
                        unsigned int* nocsp, gnutls_privkey_t* key, unsigned int* flags) {
  *ocsp = nullptr;
  *nocsp = 0;
  *flags = 0;  // the certificate and key stay owned by the caller
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  try {
    return static_cast<Connection*>(ref->user_data)->OnCertificate(certs, ncerts, key);
  } catch (...) {
    return -1;  // never unwind through GnuTLS
  }
}

}  // namespace

std::size_t CidKeyHash::operator()(const CidKey& k) const noexcept {
  // Connection IDs are random; their first bytes hash them well enough,
  // and a peer cannot choose ours.
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < k.len; ++i) h = (h ^ k.data[i]) * 1099511628211ull;
  return static_cast<std::size_t>(h);
}

AddressKey AddressKey::Of(const sockaddr* sa) {
  AddressKey k;
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      std::memcpy(k.ip.data(), &in6->sin6_addr, 16);
    } else {
      // One /64 is one client: a host may hold every address in it.
      std::memcpy(k.ip.data(), &in6->sin6_addr, 8);
    }
  } else if (sa->sa_family == AF_INET) {
    // As an IPv4-mapped IPv6 address, so both socket families agree.
    k.ip[10] = k.ip[11] = 0xff;
    std::memcpy(k.ip.data() + 12, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  }
  return k;
}

std::string AddressKey::Text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  in6_addr a;
  std::memcpy(&a, ip.data(), 16);
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    inet_ntop(AF_INET, ip.data() + 12, buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, &a, buf, sizeof buf);
  return std::string(buf) + "/64";
}

std::size_t AddressKeyHash::operator()(const AddressKey& k) const noexcept {
  std::uint64_t h = 1469598103934665603ull;
  for (std::uint8_t b : k.ip) h = (h ^ b) * 1099511628211ull;
  return static_cast<std::size_t>(h);
}

Endpoint::Endpoint(int fd, EndpointConfig config) : fd_(fd), config_(std::move(config)) {}

Result<std::unique_ptr<Endpoint>> Endpoint::Create(int udp_fd, EndpointConfig config) {
  std::unique_ptr<Endpoint> ep(new Endpoint(udp_fd, std::move(config)));
  if (auto s = ep->SetUpSocket(); !s) return Fail(s.error());
  auto mailbox = Mailbox::Create();
  if (!mailbox) return Fail(mailbox.error());
  ep->mailbox_ = std::move(*mailbox);
  if (int rv = gnutls_certificate_allocate_credentials(&ep->creds_); rv != 0) {
    return Fail(std::string("gnutls credentials: ") + gnutls_strerror(rv));
  }
  if (ep->config_.server) {
    gnutls_certificate_set_retrieve_function3(ep->creds_, RetrieveCertificate);
  }
  if (int rv = gnutls_priority_init2(&ep->priority_, kPriority, nullptr, 0); rv != 0) {
    return Fail(std::string("gnutls priority: ") + gnutls_strerror(rv));
  }
  ep->rx_ = std::make_unique<udp::RxBuffer[]>(udp::kRxBatch);
  return ep;
}

Status Endpoint::SetUpSocket() {
  int fl = ::fcntl(fd_, F_GETFL);
  if (fl < 0 || ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK) < 0) {
    return Fail(Error::FromErrno("UDP socket", errno));
  }
  const int bytes = config_.options.socket_buffer_bytes;
  udp::SetBufferSizes(fd_, bytes);
  local_.len = sizeof local_.storage;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_.storage), &local_.len) < 0) {
    return Fail(Error::FromErrno("getsockname", errno));
  }
  family_ = local_.storage.ss_family;
  // Each datagram's destination address, so that a socket bound to every
  // address answers from the one the client wrote to (a connected client
  // socket drops anything else). And the kernel's receive time of each
  // datagram: how long it waited for the loop, the sign that new clients
  // come faster than the loop serves them.
  udp::EnableReceiveInfo(fd_, family_);
  return {};
}

Endpoint::~Endpoint() {
  conns_.clear();
  if (mailbox_) mailbox_->Close();
  if (creds_ != nullptr) gnutls_certificate_free_credentials(creds_);
  if (priority_ != nullptr) gnutls_priority_deinit(priority_);
}

ngtcp2_tstamp Endpoint::Now() const {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<ngtcp2_tstamp>(ts.tv_sec) * NGTCP2_SECONDS +
         static_cast<ngtcp2_tstamp>(ts.tv_nsec);
}

void Endpoint::Stop() {
  mailbox_->Post([](Endpoint& ep) {
    if (ep.stopping_) return;
    ep.stopping_ = true;
    // A client ends at once; a server tells its clients it is going away
    // (RFC 9114 §5.2) and first lets the closes it just queued reach them.
    const auto drain = ep.config_.server ? ep.config_.options.drain_timeout.count() : 0;
    ep.drain_until_ = ep.Now() + static_cast<ngtcp2_tstamp>(std::max<std::int64_t>(drain, 0));
    if (ep.config_.server) {
      for (auto& [key, c] : ep.conns_) {
        c->SendGoaway();
        ep.MarkDirty(*c);
      }
    }
  });
}

bool Endpoint::Drained() const {
  const ngtcp2_tstamp now = Now();
  if (now >= drain_until_) return true;
  // A browser may end its connection silently right after it read a
  // session's close and hand that close to its page a little later. If it
  // still sends something meanwhile (the acknowledgement of our GOAWAY, a
  // FIN we have not acknowledged yet) and finds the port closed, the ICMP
  // answer can reach it first and the page reads a lost connection instead
  // of the close. So the socket stays until the peers have been quiet for a
  // while; our acknowledgements of their last packets go out meanwhile.
  if (config_.server && last_readable_ != 0 && now < last_readable_ + kStopQuiet) return false;
  return std::all_of(conns_.begin(), conns_.end(),
                     [](const auto& kv) { return kv.second->Drained(); });
}

Connection* Endpoint::Find(std::uint64_t key) {
  auto it = conns_.find(key);
  if (it == conns_.end() || it->second->Dead()) return nullptr;
  MarkDirty(*it->second);
  return it->second.get();
}

void Endpoint::MarkDirty(Connection& c) {
  if (std::exchange(c.slot.dirty, true)) return;
  dirty_.push_back(&c);
}

void Endpoint::WaitForSocket(Connection& c) {
  if (socket_waiters_.empty() || socket_waiters_.back() != c.key()) {
    socket_waiters_.push_back(c.key());
  }
}

std::uint8_t* Endpoint::TxBuffer(std::size_t n) {
  if (n > tx_size_) {
    tx_.reset(new std::uint8_t[n]);  // no zeroing: every byte sent is written first
    tx_size_ = n;
  }
  return tx_.get();
}

void Endpoint::AddCid(const ngtcp2_cid& cid, Connection* c) {
  by_cid_.insert_or_assign(CidKey(cid.data, cid.datalen), c);
}

void Endpoint::RemoveCid(const ngtcp2_cid& cid) { by_cid_.erase(CidKey(cid.data, cid.datalen)); }

void Endpoint::HandshakeDone(Connection& c) {
  if (std::exchange(c.slot.half_open, false)) --half_open_;
}

// --- sending ---

Result<Connection*> Endpoint::Dial(const sockaddr* remote, socklen_t len) {
  Connection::Address to;
  std::memcpy(&to.storage, remote, len);
  to.len = len;
  const std::uint64_t key = next_key_++;
  auto c = Connection::Dial(*this, key, local_, to);
  if (!c) return Fail(c.error());
  Connection* raw = c->get();
  conns_.emplace(key, std::move(*c));
  MarkDirty(*raw);
  return raw;
}

ngtcp2_tstamp Endpoint::NextDeadline() const {
  ngtcp2_tstamp t = UINT64_MAX;
  if (stopping_) {
    t = drain_until_;
    if (config_.server && last_readable_ != 0) t = std::min(t, last_readable_ + kStopQuiet);
  }
  return std::min(t, deadlines_.Earliest());
}

void Endpoint::Forget(Connection& c) {
  if (std::exchange(c.slot.half_open, false)) --half_open_;
  if (std::exchange(c.slot.counted, false)) {
    auto it = per_address_.find(c.slot.address);
    if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
  }
}

void Endpoint::Erase(Connection& c) {
  Forget(c);
  deadlines_.Remove(c);
  if (c.slot.dirty) std::erase(dirty_, &c);
  conns_.erase(c.key());
}

void Endpoint::Service() {
  // Taken out first: what a flush leads to (a task finding another
  // connection) is for the next pass.
  std::vector<Connection*> work = std::exchange(dirty_, {});
  for (Connection* c : work) {
    c->slot.dirty = false;
    c->Flush();
    if (c->Dead()) {
      Erase(*c);
      continue;
    }
    // Readiness callbacks that asked for more wake-ups: another pass.
    if (c->HasWakes()) MarkDirty(*c);
    deadlines_.Set(*c, c->Deadline());
  }
  // The storage is kept for the next pass unless the flushes refilled it.
  if (dirty_.empty()) {
    work.clear();
    dirty_.swap(work);
  }
}

void Endpoint::RunTimers(ngtcp2_tstamp now) {
  while (deadlines_.Earliest() <= now) {
    Connection* c = deadlines_.Top();
    deadlines_.Remove(*c);
    c->OnTimer();
    MarkDirty(*c);
  }
}

void Endpoint::MaybeTrim() {
  // Freed connections leave their pages with the allocator, which keeps
  // them for the next flood; once the table has fallen to a quarter of its
  // peak, and by enough connections to matter, they go back to the system
  // (a walk of the heap, so not on every close: once per such fall, which
  // leaves at most that many connections' worth with the allocator).
  const std::size_t n = conns_.size();
  peak_connections_ = std::max(peak_connections_, n);
  const std::size_t fall = config_.options.trim_after_connections;
  if (fall == 0 || peak_connections_ - n < fall || n > peak_connections_ / 4) return;
  const ngtcp2_tstamp t0 = Now();
  TrimHeap();
  ++memory_trims_;
  log::Debug("QUIC memory given back", {{"peak", static_cast<std::int64_t>(peak_connections_)},
                                         {"connections", static_cast<std::int64_t>(n)},
                                         {"micros", static_cast<std::int64_t>((Now() - t0) / 1000)}});
  peak_connections_ = n;
}

ServerStats Endpoint::Stats() const {
  ServerStats s;
  s.connections = conns_.size();
  s.half_open = half_open_;
  for (const auto& [key, c] : conns_) c->AddStats(s);
  s.refused = refused_;
  s.refused_busy = refused_busy_;
  s.memory_trims = memory_trims_;
  s.retries = retries_;
  s.stateless_resets = resets_;
  s.wakeups = wakeups_;
  s.send_blocked = send_blocked_;
  s.send_dropped = send_dropped_;
  return s;
}

Status Endpoint::Run() {
  for (;;) {
    ++wakeups_;
    mailbox_->Drain();
    for (auto& task : mailbox_->Take()) task(*this);
    if (failure_) break;
    if (Blocked()) {
      FlushBlocked();
      if (!Blocked()) {
        for (std::uint64_t key : std::exchange(socket_waiters_, {})) Find(key);
      }
    }
    // Established connections first, then new clients for a slice of
    // time, then what those new ones have to send.
    Service();
    AdmitWaiting();
    Service();
    if (stopping_ && Drained()) break;
    MaybeTrim();

    const ngtcp2_tstamp now = Now();
    // Work left for another pass (wake-ups asked for by callbacks, tasks
    // that found connections during the flushes, new clients still
    // waiting): the socket is looked at again, without sleeping.
    const ngtcp2_tstamp deadline = dirty_.empty() && initials_.empty() ? NextDeadline() : now;
    timespec timeout{};
    timespec* pt = nullptr;
    if (deadline != UINT64_MAX) {
      const ngtcp2_tstamp wait = deadline > now ? deadline - now : 0;
      timeout.tv_sec = static_cast<time_t>(wait / NGTCP2_SECONDS);
      timeout.tv_nsec = static_cast<long>(wait % NGTCP2_SECONDS);
      pt = &timeout;
    }
    const short events = static_cast<short>(POLLIN | (Blocked() ? POLLOUT : 0));
    std::array<pollfd, 2> fds{pollfd{fd_, events, 0}, pollfd{mailbox_->fd(), POLLIN, 0}};
    int rv = PollPrecise(fds.data(), fds.size(), pt);
    if (rv < 0 && errno != EINTR) {
      failure_ = Error::FromErrno("poll", errno);
      break;
    }
    if (rv > 0 && (fds[0].revents & POLLNVAL)) {
      failure_ = Error("UDP socket closed");
      break;
    }
    // An error pending on the socket (an ICMP report, say) is reported by
    // poll until it is read; left there, every poll returns at once.
    if (rv > 0 && (fds[0].revents & POLLERR)) OnSocketError();
    if (rv > 0 && (fds[0].revents & POLLIN)) {
      last_readable_ = Now();
      OnReadable();
    }
    if (failure_) break;
    RunTimers(Now());
  }
  const Error why = failure_.value_or(Error("server closed", ErrorCode::kClosed));
  for (auto& [key, c] : conns_) c->Shutdown(why);
  dirty_.clear();
  initials_.clear();
  conns_.clear();
  mailbox_->Close();
  if (failure_) return Fail(*failure_);
  return {};
}

void Endpoint::OnSocketError() { udp::ClearError(fd_, rx_[0]); }

void Endpoint::OnReadable() {
  const std::span<udp::RxBuffer> batch(rx_.get(), udp::kRxBatch);
  for (int round = 0; round < kMaxBatchesPerWake; ++round) {
    const int n = udp::Receive(fd_, batch, local_.storage, family_);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      // ICMP errors reported on the socket concern one peer, not us.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      failure_ = Error::FromErrno("receive", errno);
      return;
    }
    const std::int64_t now_real = RealNow();
    for (int i = 0; i < n; ++i) OnMessage(rx_[i], now_real);
    if (static_cast<std::size_t>(n) < udp::kRxBatch) return;
  }
}

void Endpoint::OnMessage(const udp::RxBuffer& d, std::int64_t now_real) {
  Connection::Address local = local_;
  // A client keeps the path it dialled: what changes on the way to the
  // server (a NAT) is the server's business.
  if (config_.server) local.storage = d.local;
  // The wall clock may step: a receive time after now is now.
  const std::int64_t received = d.kernel_time != 0 ? std::min(now_real, d.kernel_time) : now_real;
  const ngtcp2_path path{{const_cast<sockaddr*>(local.sa()), local.len},
                         {const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&d.from)),
                          d.from_len},
                         nullptr};
  std::span<const std::uint8_t> data(d.buf.data(), d.len);
  std::size_t segment = d.segment;
  if (segment == 0) segment = data.size();
  for (std::size_t off = 0; off < data.size(); off += segment) {
    OnDatagram(data.subspan(off, std::min(segment, data.size() - off)), path, received);
  }
}

void Endpoint::OnDatagram(std::span<const std::uint8_t> data, const ngtcp2_path& path,
                          std::int64_t received) {
  if (data.empty()) return;
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kScidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (config_.server) SendVersionNegotiation(vc, path);
    return;
  }
  if (rv != 0) return;  // not QUIC, or garbage: dropped
  auto it = by_cid_.find(CidKey(vc.dcid, vc.dcidlen));
  if (it != by_cid_.end()) {
    Connection& c = *it->second;
    c.OnPacket(path, data);
    MarkDirty(c);
    return;
  }
  if (!config_.server) {
    // A stateless reset carries no connection ID of ours (RFC 9000 §10.3):
    // the client's connection checks whether it ends it.
    if ((data[0] & 0x80) == 0) {
      for (auto& [key, c] : conns_) {
        c->OnPacket(path, data);
        MarkDirty(*c);
      }
    }
    return;
  }
  if ((data[0] & 0x80) == 0) {
    // A short-header packet for a connection we do not have: probably one
    // we forgot (a restart); the stateless reset ends it at the peer at
    // once instead of at its idle timeout.
    SendStatelessReset(vc, data.size(), path);
    return;
  }
  DeferInitial(data, path, received);
}

void Endpoint::DeferInitial(std::span<const std::uint8_t> data, const ngtcp2_path& path,
                            std::int64_t received) {
  // Only a client's first packet may start a connection (RFC 9000 §17.2.2);
  // anything else (0-RTT ahead of its Initial, junk) goes now.
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0 || hd.type != NGTCP2_PKT_INITIAL) return;
  if (initials_.size() >= kMaxWaitingInitials) {
    // Refused at once, as the loop is behind (the waits decide the rest).
    Admit(data, path, std::numeric_limits<std::int64_t>::max());
    return;
  }
  WaitingInitial& w = initials_.emplace_back();
  w.bytes.assign(data.begin(), data.end());
  CopyAddress(w.local, path.local);
  CopyAddress(w.remote, path.remote);
  w.received = received;
}

void Endpoint::AdmitWaiting() {
  if (initials_.empty()) return;
  const ngtcp2_tstamp until = Now() + kAdmissionSlice;
  while (!initials_.empty() && Now() < until) {
    WaitingInitial w = std::move(initials_.front());
    initials_.pop_front();
    const ngtcp2_path path = PathOf(w.local, w.remote);
    // An earlier packet of the same client may have made its connection
    // meanwhile (a retransmitted Initial): it goes there.
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, w.bytes.data(), w.bytes.size(), kScidLen) == 0) {
      if (auto it = by_cid_.find(CidKey(vc.dcid, vc.dcidlen)); it != by_cid_.end()) {
        it->second->OnPacket(path, w.bytes);
        MarkDirty(*it->second);
        continue;
      }
    }
    Admit(w.bytes, path, std::max<std::int64_t>(0, RealNow() - w.received));
  }
}

}  // namespace lunvo::webtransport::h3
