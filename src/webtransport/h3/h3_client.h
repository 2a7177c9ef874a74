// A small HTTP/3 WebTransport client on the same QUIC and framing code as the
// server, for tests and benchmarks: it shows what a browser hides (response
// statuses, close codes both ways, malformed requests). It does not verify
// the server's certificate.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "error.h"
#include "h3.h"
#include "unique_fd.h"

namespace lunvo::webtransport::h3 {

class Endpoint;

struct ClientOptions {
  // SETTINGS sent after the client's own (GREASE in tests).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> extra_settings;
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(30);
  // PINGs after this long without anything ack-eliciting sent: a client
  // that only receives speaks only on them (and on acknowledgements).
  std::chrono::nanoseconds keep_alive = std::chrono::seconds(10);
  // The address to send from ("" = any of the family's).
  std::string local_address;
  // Connect the UDP socket to the server, as browsers do: replies from any
  // other address are then dropped by the kernel.
  bool connect_socket = false;
  // Announce HTTP datagrams and WebTransport in SETTINGS (tests of a
  // client that does not).
  bool announce_webtransport = true;
  // The WebTransport drafts announced; sessions speak the newest one the
  // server offers too.
  WebTransportDrafts drafts{.draft02 = true};
  // Keep the control stream, and so the SETTINGS, back until
  // ReleaseSettings (tests of a request that comes before them).
  bool hold_settings = false;
};

class Client {
 public:
  // Connects to host:port (an IP literal) and waits for the handshake and
  // the server's SETTINGS.
  static Result<std::unique_ptr<Client>> Connect(const std::string& host, std::uint16_t port,
                                                 ClientOptions options,
                                                 std::chrono::nanoseconds timeout);
  ~Client();

  struct Response {
    int status = 0;
    std::vector<Header> headers;
    std::shared_ptr<Session> session;  // a 2xx answer to an extended CONNECT
  };
  // Sends one request made of exactly these fields, in order.
  Result<Response> SendRequest(std::vector<Header> headers, std::chrono::nanoseconds timeout);
  // The draft chosen from both sides' SETTINGS, once connected; empty when
  // they share none.
  std::optional<WebTransportDraft> draft() const { return draft_; }
  // Sends the SETTINGS held back by ClientOptions::hold_settings.
  Status ReleaseSettings();
  // An extended CONNECT for a WebTransport session on path (with query),
  // in the chosen draft (draft-02's when there is none).
  // A refusal fails with the text "refused with status N".
  Result<std::shared_ptr<Session>> OpenSession(const std::string& path,
                                               std::chrono::nanoseconds timeout,
                                               std::vector<Header> extra = {});
  // Writes raw bytes on a stream of this connection (e.g. a capsule in a
  // DATA frame on a session's CONNECT stream).
  Status SendRaw(std::uint64_t stream_id, std::vector<std::uint8_t> bytes, bool fin);
  // Closes the QUIC connection with an application error code, or with a
  // transport error code when transport is set.
  Status CloseConnection(std::uint64_t code, const std::string& reason, bool transport = false);
  // Opens a stream of this connection, waiting up to timeout for the
  // server's stream credit, and writes bytes (and FIN) on it: any stream
  // type with any content. Returns the stream id.
  Result<std::uint64_t> OpenRawStream(bool bidi, std::vector<std::uint8_t> bytes, bool fin,
                                      std::chrono::nanoseconds timeout);
  // Resets a stream of this connection and stops reading it (h3_code both ways).
  Status AbortStream(std::uint64_t stream_id, std::uint64_t h3_code);
  // True once the server sent GOAWAY.
  Result<bool> GoawayReceived(std::chrono::nanoseconds timeout);
  // Bytes this client sent that the server has not acknowledged yet.
  Result<std::uint64_t> BytesInFlight(std::chrono::nanoseconds timeout);
  // The QUIC connection as the client's loop sees it has ended.
  bool Alive(std::chrono::nanoseconds timeout);
  std::string authority() const { return authority_; }
  // Moves the client to a new local port in the middle of everything, as a
  // NAT rebinding does; the connection does not know.
  Status Rebind();
  // The UDP socket (tests that break it).
  int socket_fd() const { return fd_.get(); }

 private:
  Client() = default;
  Status Post(std::function<void(class Connection&)> fn);

  UniqueFd fd_;
  std::unique_ptr<Endpoint> ep_;
  std::thread loop_;
  std::uint64_t key_ = 0;
  std::string authority_;
  std::optional<WebTransportDraft> draft_;
  sockaddr_storage local_{};
  socklen_t local_len_ = 0;
};

}  // namespace lunvo::webtransport::h3
