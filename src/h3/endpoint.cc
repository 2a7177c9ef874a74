#include "h3/endpoint.h"

#include <fcntl.h>
#include <gnutls/crypto.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "log.h"

namespace lunvo::h3 {

namespace {

constexpr std::size_t kScidLen = 18;
constexpr int kMaxDatagramsPerWake = 64;

std::string CidKey(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

int RetrieveCertificate(gnutls_session_t session, const gnutls_cert_retr_st*,
                        gnutls_pcert_st** certs, unsigned int* ncerts, gnutls_ocsp_data_st** ocsp,
                        unsigned int* nocsp, gnutls_privkey_t* key, unsigned int* flags) {
  *ocsp = nullptr;
  *nocsp = 0;
  *flags = 0;  // the certificate and key stay owned by the caller
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return static_cast<Connection*>(ref->user_data)->OnCertificate(certs, ncerts, key);
}

// Raises a socket buffer, past the system maximum where we are allowed to.
void RaiseBuffer(int fd, int force_opt, int opt, int bytes) {
  if (::setsockopt(fd, SOL_SOCKET, force_opt, &bytes, sizeof bytes) == 0) return;
  ::setsockopt(fd, SOL_SOCKET, opt, &bytes, sizeof bytes);
}

}  // namespace

Result<std::unique_ptr<Endpoint>> Endpoint::Create(int udp_fd, EndpointConfig config) {
  std::unique_ptr<Endpoint> ep(new Endpoint(udp_fd, std::move(config)));
  int fl = ::fcntl(udp_fd, F_GETFL);
  if (fl < 0 || ::fcntl(udp_fd, F_SETFL, fl | O_NONBLOCK) < 0) {
    return Fail(Error::FromErrno("UDP socket", errno));
  }
  const int bytes = ep->config_.options.socket_buffer_bytes;
  RaiseBuffer(udp_fd, SO_RCVBUFFORCE, SO_RCVBUF, bytes);
  RaiseBuffer(udp_fd, SO_SNDBUFFORCE, SO_SNDBUF, bytes);
  ep->local_.len = sizeof ep->local_.storage;
  if (::getsockname(udp_fd, reinterpret_cast<sockaddr*>(&ep->local_.storage), &ep->local_.len) <
      0) {
    return Fail(Error::FromErrno("getsockname", errno));
  }
  auto mailbox = Mailbox::Create();
  if (!mailbox) return Fail(mailbox.error());
  ep->mailbox_ = std::move(*mailbox);
  if (int rv = gnutls_certificate_allocate_credentials(&ep->creds_); rv != 0) {
    return Fail(std::string("gnutls credentials: ") + gnutls_strerror(rv));
  }
  if (ep->config_.server) {
    gnutls_certificate_set_retrieve_function3(ep->creds_, RetrieveCertificate);
  }
  return ep;
}

Endpoint::~Endpoint() {
  conns_.clear();
  if (mailbox_) mailbox_->Close();
  if (creds_ != nullptr) gnutls_certificate_free_credentials(creds_);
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
    // A client ends at once; a server first lets the closes it just queued
    // reach their peers.
    const auto drain = ep.config_.server ? ep.config_.options.drain_timeout.count() : 0;
    ep.drain_until_ = ep.Now() + static_cast<ngtcp2_tstamp>(std::max<std::int64_t>(drain, 0));
  });
}

bool Endpoint::Drained() const {
  if (Now() >= drain_until_) return true;
  return std::all_of(conns_.begin(), conns_.end(), [](const auto& kv) { return kv.second->Drained(); });
}

Connection* Endpoint::Find(std::uint64_t key) {
  auto it = conns_.find(key);
  return it == conns_.end() || it->second->Dead() ? nullptr : it->second.get();
}

void Endpoint::AddCid(const ngtcp2_cid& cid, Connection* c) {
  by_cid_[CidKey(cid.data, cid.datalen)] = c;
}

void Endpoint::RemoveCid(const ngtcp2_cid& cid) { by_cid_.erase(CidKey(cid.data, cid.datalen)); }

void Endpoint::Send(std::span<const std::uint8_t> packet, const ngtcp2_addr& remote,
                    std::size_t segment) {
  // A full send buffer drops a datagram; QUIC's loss recovery resends it.
  auto send_one = [&](std::span<const std::uint8_t> p) {
    while (::sendto(fd_, p.data(), p.size(), 0, remote.addr, remote.addrlen) < 0 &&
           errno == EINTR) {
    }
  };
  if (segment == 0 || packet.size() <= segment || !gso_) {
    for (std::size_t off = 0; off < packet.size(); off += segment ? segment : packet.size()) {
      send_one(
          packet.subspan(off, std::min(segment ? segment : packet.size(), packet.size() - off)));
    }
    return;
  }
  iovec iov{const_cast<std::uint8_t*>(packet.data()), packet.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = remote.addr;
  msg.msg_namelen = remote.addrlen;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto seg = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
  ssize_t n;
  while ((n = ::sendmsg(fd_, &msg, 0)) < 0 && errno == EINTR) {
  }
  if (n < 0 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
    gso_ = false;  // no GSO here: one datagram at a time from now on
    Send(packet, remote, segment);
  }
}

Result<Connection*> Endpoint::Dial(const sockaddr* remote, socklen_t len) {
  Connection::Address to;
  std::memcpy(&to.storage, remote, len);
  to.len = len;
  const std::uint64_t key = next_key_++;
  auto c = Connection::Dial(*this, key, local_, to);
  if (!c) return Fail(c.error());
  Connection* raw = c->get();
  conns_.emplace(key, std::move(*c));
  raw->Flush();
  return raw;
}

ngtcp2_tstamp Endpoint::NextDeadline() const {
  ngtcp2_tstamp t = stopping_ ? drain_until_ : UINT64_MAX;
  for (const auto& [key, c] : conns_) t = std::min(t, c->Deadline());
  return t;
}

void Endpoint::Reap() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    it = it->second->Dead() ? conns_.erase(it) : std::next(it);
  }
}

Status Endpoint::Run() {
  for (;;) {
    mailbox_->Drain();
    for (auto& task : mailbox_->Take()) task(*this);
    if (failure_) break;
    for (auto& [key, c] : conns_) c->Flush();
    Reap();
    if (stopping_ && Drained()) break;

    const ngtcp2_tstamp now = Now();
    const ngtcp2_tstamp deadline = NextDeadline();
    timespec timeout{};
    timespec* pt = nullptr;
    if (deadline != UINT64_MAX) {
      const ngtcp2_tstamp wait = deadline > now ? deadline - now : 0;
      timeout.tv_sec = static_cast<time_t>(wait / NGTCP2_SECONDS);
      timeout.tv_nsec = static_cast<long>(wait % NGTCP2_SECONDS);
      pt = &timeout;
    }
    std::array<pollfd, 2> fds{pollfd{fd_, POLLIN, 0}, pollfd{mailbox_->fd(), POLLIN, 0}};
    int rv = ::ppoll(fds.data(), fds.size(), pt, nullptr);
    if (rv < 0 && errno != EINTR) {
      failure_ = Error::FromErrno("poll", errno);
      break;
    }
    if (rv > 0 && (fds[0].revents & (POLLERR | POLLNVAL))) {
      if (fds[0].revents & POLLNVAL) {
        failure_ = Error("UDP socket closed");
        break;
      }
    }
    if (rv > 0 && (fds[0].revents & POLLIN)) OnReadable();
    if (failure_) break;
    const ngtcp2_tstamp after = Now();
    for (auto& [key, c] : conns_) {
      if (c->Deadline() <= after) c->OnTimer();
    }
  }
  const Error why = failure_.value_or(Error("server closed", ErrorCode::kClosed));
  for (auto& [key, c] : conns_) c->Shutdown(why);
  conns_.clear();
  mailbox_->Close();
  if (failure_) return Fail(*failure_);
  return {};
}

void Endpoint::OnReadable() {
  std::array<std::uint8_t, 65536> buf;
  for (int i = 0; i < kMaxDatagramsPerWake; ++i) {
    Connection::Address from;
    from.len = sizeof from.storage;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0,
                           reinterpret_cast<sockaddr*>(&from.storage), &from.len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      // ICMP errors reported on the socket concern one peer, not us.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      failure_ = Error::FromErrno("receive", errno);
      return;
    }
    if (n == 0) continue;
    OnDatagram({buf.data(), static_cast<std::size_t>(n)}, from);
  }
}

void Endpoint::OnDatagram(std::span<const std::uint8_t> data, const Connection::Address& from) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kScidLen);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (config_.server) SendVersionNegotiation(vc, from);
    return;
  }
  if (rv != 0) return;  // not QUIC, or garbage: dropped
  ngtcp2_pkt_info pi{};
  auto it = by_cid_.find(CidKey(vc.dcid, vc.dcidlen));
  if (it != by_cid_.end()) {
    it->second->OnPacket(pi, data);
    return;
  }
  if (!config_.server) {
    // The client has one connection; a packet it cannot route is dropped.
    return;
  }
  if (stopping_) return;  // no new connections while the server stops
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  if (conns_.size() >= config_.options.max_connections) return;
  const std::uint64_t key = next_key_++;
  auto c = Connection::Accept(*this, key, hd, local_, from);
  if (!c) {
    log::Debug("QUIC connection refused", {{"error", c.error()}});
    return;
  }
  Connection* raw = c->get();
  conns_.emplace(key, std::move(*c));
  raw->OnPacket(pi, data);
}

void Endpoint::SendVersionNegotiation(const ngtcp2_version_cid& vc, const Connection::Address& to) {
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
  ngtcp2_addr addr{const_cast<sockaddr*>(to.sa()), to.len};
  Send({buf.data(), static_cast<std::size_t>(n)}, addr);
}

}  // namespace lunvo::h3
