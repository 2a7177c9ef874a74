// The event loop of one UDP socket: reads datagrams in batches, routes them
// to their connection by connection ID, admits new clients (with limits,
// Retry and refusals), runs the caller's posted work, and sleeps until the
// earliest connection deadline (in ppoll where there is one: nanosecond
// precision, which ngtcp2's pacing needs). Used by the server and by the
// test client. The socket calls themselves are in udp_io.h.
//
// A wake-up costs what it has to do, not what the table holds: only the
// connections that had work this pass (a datagram, a posted task, a timer)
// are flushed and looked at again, and their deadlines sit in a heap, so
// the earliest one is known without asking every connection.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "deadline_heap.h"
#include "error.h"
#include "quic_connection.h"
#include "mailbox.h"
#include "h3.h"
#include "udp_io.h"

namespace lunvo::webtransport::h3 {

struct EndpointConfig {
  bool server = true;
  ServerOptions options;  // certificate and handler used by the server only
  // Client only: extra SETTINGS sent after ours (GREASE in tests).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> extra_settings;
  // Client only: SETTINGS announce HTTP datagrams and WebTransport (the
  // drafts in options.drafts).
  bool announce_webtransport = true;
  // Client only: the control stream, with SETTINGS, waits for
  // Connection::ReleaseSettings (tests of SETTINGS that trail a request).
  bool hold_settings = false;
};

// A connection ID as a hash key, without a heap allocation per lookup.
struct CidKey {
  std::uint8_t len = 0;
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> data{};
  CidKey(const std::uint8_t* p, std::size_t n) : len(static_cast<std::uint8_t>(n)) {
    std::memcpy(data.data(), p, n);
  }
  bool operator==(const CidKey& o) const {
    return len == o.len && std::memcmp(data.data(), o.data.data(), len) == 0;
  }
};
struct CidKeyHash {
  std::size_t operator()(const CidKey& k) const noexcept;
};

// A path made of two stored addresses, and a stored copy of an address.
ngtcp2_path PathOf(const Connection::Address& local, const Connection::Address& remote);
void CopyAddress(Connection::Address& to, const ngtcp2_addr& from);

class Endpoint {
 public:
  static Result<std::unique_ptr<Endpoint>> Create(int udp_fd, EndpointConfig config);
  ~Endpoint();

  // The loop; returns on Stop (no error) or when the socket fails.
  Status Run();
  // Any thread: makes Run return after closing every connection. A server
  // first sends GOAWAY and waits, up to its drain timeout, until no session
  // close is still on its way to a peer (see Connection::Drained) and no
  // peer has sent anything for kStopQuiet.
  void Stop();
  const std::shared_ptr<Mailbox>& mailbox() const { return mailbox_; }

  // Loop thread only.
  // The live connection with this key; it is flushed on this pass (a task
  // that finds a connection has work for it).
  Connection* Find(std::uint64_t key);
  // The connection has something to do on this pass: it is flushed, its
  // deadline is looked at again, and it is reaped once dead.
  void MarkDirty(Connection& c);
  // The connection stopped writing because the socket is full: it is
  // flushed again once the socket has drained.
  void WaitForSocket(Connection& c);
  // A scratch buffer of at least n bytes for a batch of packets, shared by
  // every connection of the loop (a connection sends its batch before it
  // returns). Not zeroed.
  std::uint8_t* TxBuffer(std::size_t n);
  Result<Connection*> Dial(const sockaddr* remote, socklen_t len);
  // Sends one datagram, or several of segment bytes each (the last may be
  // shorter) when segment is set, through UDP GSO where the system has it,
  // from path.local when that is a specific address. A full socket buffer
  // keeps the datagrams until the socket is writable again (see Blocked);
  // returns false then.
  bool Send(std::span<const std::uint8_t> packet, const ngtcp2_path& path, std::size_t segment = 0);
  // True while datagrams wait for the socket: connections write nothing
  // more until it drains.
  bool Blocked() const { return !parked_.empty(); }
  void AddCid(const ngtcp2_cid& cid, Connection* c);
  void RemoveCid(const ngtcp2_cid& cid);
  // The stateless reset token (RFC 9000 §10.3) of one of our connection IDs.
  void ResetToken(const ngtcp2_cid& cid, std::uint8_t* token) const;
  // A connection of this server completed its handshake.
  void HandshakeDone(Connection& c);
  ngtcp2_tstamp Now() const;
  const EndpointConfig& config() const { return config_; }
  gnutls_certificate_credentials_t credentials() const { return creds_; }
  gnutls_priority_t priority() const { return priority_; }
  LoopRef Ref(std::uint64_t key) const { return LoopRef{mailbox_, key}; }
  ServerStats Stats() const;

 private:
  Endpoint(int fd, EndpointConfig config);
  Status SetUpSocket();
  void OnReadable();
  void OnSocketError();
  // One received message: its destination address (packet info) and its
  // datagrams (several when the kernel coalesced them, UDP GRO).
  // now_real: the wall clock when the batch was read, for datagrams whose
  // kernel receive time is missing.
  void OnMessage(const udp::RxBuffer& d, std::int64_t now_real);
  // received: the wall clock when the kernel received the datagram.
  void OnDatagram(std::span<const std::uint8_t> data, const ngtcp2_path& path,
                  std::int64_t received);
  // A new client's first packet waits in initials_ until the datagrams of
  // established connections read with it have been handled.
  void DeferInitial(std::span<const std::uint8_t> data, const ngtcp2_path& path,
                    std::int64_t received);
  // Admits waiting new clients for at most a slice of time, oldest first.
  void AdmitWaiting();
  // waited: nanoseconds since the kernel received the packet.
  void Admit(std::span<const std::uint8_t> data, const ngtcp2_path& path, std::int64_t waited);
  // Flushes the connections that had work, reaps the dead ones and files
  // the others' deadlines.
  void Service();
  // Runs the timers that are due.
  void RunTimers(ngtcp2_tstamp now);
  // Gives memory back to the system once the table has shrunk a long way
  // from its peak (a flood has passed).
  void MaybeTrim();
  void SendVersionNegotiation(const ngtcp2_version_cid& vc, const ngtcp2_path& path);
  void SendRetry(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path);
  void SendInitialClose(const ngtcp2_pkt_hd& hd, const ngtcp2_path& path, std::uint64_t code);
  void SendStatelessReset(const ngtcp2_version_cid& vc, std::size_t received,
                          const ngtcp2_path& path);
  // One sendmsg; false when the socket is full (or GSO turned out missing).
  bool SendNow(std::span<const std::uint8_t> packet, const ngtcp2_path& path,
               std::size_t segment);
  // Sends what the socket takes; returns how many bytes went.
  std::size_t TrySend(std::span<const std::uint8_t> packet, const ngtcp2_path& path,
                      std::size_t segment, bool singles = false);
  void FlushBlocked();
  void Forget(Connection& c);
  void Erase(Connection& c);
  bool Drained() const;
  ngtcp2_tstamp NextDeadline() const;
  // A stateless reset may go to this address: one token from its own
  // bucket and one from the whole server's.
  bool TakeResetToken(const sockaddr* remote, ngtcp2_tstamp now);

  int fd_;
  EndpointConfig config_;
  int family_ = AF_INET;
  Connection::Address local_;
  std::shared_ptr<Mailbox> mailbox_;
  gnutls_certificate_credentials_t creds_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
  std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> conns_;
  struct HeapIndexOf {
    std::size_t& operator()(Connection& c) const { return c.slot.heap_index; }
  };
  DeadlineHeap<Connection, HeapIndexOf> deadlines_;
  std::vector<Connection*> dirty_;
  std::vector<std::uint64_t> socket_waiters_;  // keys of connections to flush once drained
  // New clients' first packets, oldest first, not yet admitted or refused.
  struct WaitingInitial {
    std::vector<std::uint8_t> bytes;
    Connection::Address local, remote;
    std::int64_t received = 0;  // wall clock, nanoseconds
  };
  Fifo<WaitingInitial> initials_;
  std::unique_ptr<std::uint8_t[]> tx_;
  std::size_t tx_size_ = 0;
  std::size_t peak_connections_ = 0;  // most connections since memory was last given back
  std::unordered_map<CidKey, Connection*, CidKeyHash> by_cid_;
  std::unordered_map<AddressKey, std::size_t, AddressKeyHash> per_address_;
  std::size_t half_open_ = 0;
  std::uint64_t next_key_ = 1;
  bool stopping_ = false;
  ngtcp2_tstamp drain_until_ = 0;
  // When the socket last had something to read (0: never).
  ngtcp2_tstamp last_readable_ = 0;
  bool gso_ = udp::kSegmentsSends;
  std::optional<Error> failure_;

  // Receive batch buffers, allocated once (no heap allocation per datagram).
  std::unique_ptr<udp::RxBuffer[]> rx_;
  // Datagrams that met a full socket buffer, sent first once it drains;
  // at most kMaxParkedBytes wait, and later ones are dropped (QUIC's loss
  // recovery resends them).
  struct Parked {
    std::vector<std::uint8_t> bytes;
    std::size_t segment = 0;
    Connection::Address local, remote;
  };
  std::deque<Parked> parked_;
  std::size_t parked_bytes_ = 0;
  void Park(std::span<const std::uint8_t> packet, const ngtcp2_path& path, std::size_t segment);

  // Stateless resets are rate limited: a token bucket for the server, and
  // a smaller one for each source (IPv4 address or IPv6 /64), kept in a
  // fixed table under a keyed hash (sources that collide share a bucket),
  // so one source's junk cannot spend what genuine lost peers need.
  struct ResetBucket {
    double tokens = 0;
    ngtcp2_tstamp refill = 0;
  };
  ResetBucket reset_all_;
  std::vector<ResetBucket> reset_by_source_;

  std::uint64_t refused_ = 0;
  std::uint64_t refused_busy_ = 0;
  std::uint64_t memory_trims_ = 0;
  std::uint64_t retries_ = 0;
  std::uint64_t resets_ = 0;
  std::uint64_t wakeups_ = 0;
  std::uint64_t send_blocked_ = 0;
  std::uint64_t send_dropped_ = 0;
};

}  // namespace lunvo::webtransport::h3
