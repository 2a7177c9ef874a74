// The event loop of one UDP socket: reads datagrams, routes them to their
// connection by connection ID, runs the caller's posted work, and sleeps in
// ppoll until the earliest connection deadline (nanosecond precision, which
// ngtcp2's pacing needs). Used by the server and by the test client.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "error.h"
#include "h3/connection.h"
#include "h3/state.h"
#include "h3/webtransport.h"

namespace lunvo::h3 {

struct EndpointConfig {
  bool server = true;
  WtServerOptions options;  // certificate and handler used by the server only
  // Client only: extra SETTINGS sent after ours (GREASE in tests).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> extra_settings;
};

class Endpoint {
 public:
  static Result<std::unique_ptr<Endpoint>> Create(int udp_fd, EndpointConfig config);
  ~Endpoint();

  // The loop; returns on Stop (no error) or when the socket fails.
  Status Run();
  // Any thread: makes Run return after closing every connection. A server
  // first waits, up to its drain timeout, until no session close is still
  // on its way to a peer (see Connection::Drained).
  void Stop();
  const std::shared_ptr<Mailbox>& mailbox() const { return mailbox_; }

  // Loop thread only.
  Connection* Find(std::uint64_t key);
  Result<Connection*> Dial(const sockaddr* remote, socklen_t len);
  // Sends one datagram, or several of segment bytes each (the last may be
  // shorter) when segment is set, through UDP GSO where the system has it.
  void Send(std::span<const std::uint8_t> packet, const ngtcp2_addr& remote,
            std::size_t segment = 0);
  void AddCid(const ngtcp2_cid& cid, Connection* c);
  void RemoveCid(const ngtcp2_cid& cid);
  ngtcp2_tstamp Now() const;
  const EndpointConfig& config() const { return config_; }
  gnutls_certificate_credentials_t credentials() const { return creds_; }
  LoopRef Ref(std::uint64_t key) const { return LoopRef{mailbox_, key}; }

 private:
  Endpoint(int fd, EndpointConfig config) : fd_(fd), config_(std::move(config)) {}
  void OnReadable();
  void OnDatagram(std::span<const std::uint8_t> data, const Connection::Address& from);
  void SendVersionNegotiation(const ngtcp2_version_cid& vc, const Connection::Address& to);
  void Reap();
  bool Drained() const;
  ngtcp2_tstamp NextDeadline() const;

  int fd_;
  EndpointConfig config_;
  Connection::Address local_;
  std::shared_ptr<Mailbox> mailbox_;
  gnutls_certificate_credentials_t creds_ = nullptr;
  std::map<std::uint64_t, std::unique_ptr<Connection>> conns_;
  std::unordered_map<std::string, Connection*> by_cid_;
  std::uint64_t next_key_ = 1;
  bool stopping_ = false;
  ngtcp2_tstamp drain_until_ = 0;
  bool gso_ = true;
  std::optional<Error> failure_;
};

}  // namespace lunvo::h3
