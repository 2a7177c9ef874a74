#include "h3_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <future>

#include "handles.h"
#include "quic_endpoint.h"

namespace lunvo::webtransport::h3 {

namespace {

template <typename T>
Result<T> Await(std::future<Result<T>>& f, std::chrono::nanoseconds timeout, const char* what) {
  if (f.wait_for(timeout) != std::future_status::ready) {
    return Fail(std::string(what) + ": timed out", ErrorCode::kTimeout);
  }
  try {
    return f.get();
  } catch (const std::future_error&) {
    // The loop dropped the task: the connection or the client is gone.
    return Fail(std::string(what) + ": connection closed", ErrorCode::kClosed);
  }
}

}  // namespace

Result<std::unique_ptr<Client>> Client::Connect(const std::string& host, std::uint16_t port,
                                                ClientOptions options,
                                                std::chrono::nanoseconds timeout) {
  sockaddr_storage remote{};
  socklen_t remote_len = 0;
  sockaddr_storage local{};
  std::string authority;
  if (auto* in = reinterpret_cast<sockaddr_in*>(&remote);
      inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    remote_len = sizeof(sockaddr_in);
    reinterpret_cast<sockaddr_in*>(&local)->sin_family = AF_INET;
    authority = host + ":" + std::to_string(port);
  } else if (auto* in6 = reinterpret_cast<sockaddr_in6*>(&remote);
             inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    remote_len = sizeof(sockaddr_in6);
    reinterpret_cast<sockaddr_in6*>(&local)->sin6_family = AF_INET6;
    authority = "[" + host + "]:" + std::to_string(port);
  } else {
    return Fail("not an IP address: " + host);
  }
  if (!options.local_address.empty()) {
    void* where = local.ss_family == AF_INET
                      ? static_cast<void*>(&reinterpret_cast<sockaddr_in*>(&local)->sin_addr)
                      : static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr);
    if (inet_pton(local.ss_family, options.local_address.c_str(), where) != 1) {
      return Fail("not a local address: " + options.local_address);
    }
  }
  std::unique_ptr<Client> client(new Client());
  client->authority_ = authority;
  client->local_ = local;
  client->local_len_ =
      remote.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  client->fd_.reset(::socket(remote.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!client->fd_.valid()) return Fail(Error::FromErrno("socket", errno));
  // Bind to the given or any address of the same family, port chosen by the system.
  if (::bind(client->fd_.get(), reinterpret_cast<sockaddr*>(&local), client->local_len_) < 0) {
    return Fail(Error::FromErrno("bind", errno));
  }
  if (options.connect_socket &&
      ::connect(client->fd_.get(), reinterpret_cast<sockaddr*>(&remote), remote_len) < 0) {
    return Fail(Error::FromErrno("connect", errno));
  }
  EndpointConfig config;
  config.server = false;
  config.options.idle_timeout = options.idle_timeout;
  config.options.keep_alive = options.keep_alive;
  config.extra_settings = std::move(options.extra_settings);
  config.announce_webtransport = options.announce_webtransport;
  config.options.drafts = options.drafts;
  config.hold_settings = options.hold_settings;
  auto ep = Endpoint::Create(client->fd_.get(), std::move(config));
  if (!ep) return Fail(ep.error());
  client->ep_ = std::move(*ep);
  client->loop_ = std::thread([ep = client->ep_.get()] { (void)ep->Run(); });

  struct Ready {
    std::uint64_t key = 0;
    std::optional<WebTransportDraft> draft;
  };
  auto promise = std::make_shared<std::promise<Result<Ready>>>();
  auto future = promise->get_future();
  client->ep_->mailbox()->Post([promise, remote, remote_len](Endpoint& ep) {
    auto c = ep.Dial(reinterpret_cast<const sockaddr*>(&remote), remote_len);
    if (!c) {
      promise->set_value(Fail(c.error()));
      return;
    }
    Connection* conn = *c;  // it calls back itself, so it is alive then
    conn->WhenReady([promise, conn](Status s) {
      if (s) {
        promise->set_value(Ready{conn->key(), conn->Draft()});
      } else {
        promise->set_value(Fail(s.error()));
      }
    });
  });
  promise.reset();  // a dropped task then fails the wait at once
  auto ready = Await(future, timeout, "connect");
  if (!ready) return Fail(ready.error());
  client->key_ = ready->key;
  client->draft_ = ready->draft;
  return client;
}

Client::~Client() {
  if (ep_) ep_->Stop();
  if (loop_.joinable()) loop_.join();
}

Status Client::Post(std::function<void(Connection&)> fn) {
  if (!ep_->Ref(key_).Run(std::move(fn))) return Fail("client closed", ErrorCode::kClosed);
  return {};
}

Result<Client::Response> Client::SendRequest(std::vector<Header> headers,
                                             std::chrono::nanoseconds timeout) {
  auto promise = std::make_shared<std::promise<Result<Response>>>();
  auto future = promise->get_future();
  LoopRef ref = ep_->Ref(key_);
  auto posted = Post([promise, ref, headers = std::move(headers)](Connection& c) mutable {
    auto s = c.SubmitRequest(std::move(headers), [promise, ref](Result<ResponseInfo> r) {
      if (!r) {
        promise->set_value(Fail(r.error()));
        return;
      }
      Response resp{r->status, std::move(r->headers), nullptr};
      if (r->session) resp.session = std::make_shared<SessionImpl>(r->session, ref);
      promise->set_value(std::move(resp));
    });
    if (!s) promise->set_value(Fail(s.error()));
  });
  if (!posted) return Fail(posted.error());
  // Only the task holds the promise now: a dropped task fails the wait at once.
  promise.reset();
  return Await(future, timeout, "request");
}

Result<std::shared_ptr<Session>> Client::OpenSession(const std::string& path,
                                                     std::chrono::nanoseconds timeout,
                                                     std::vector<Header> extra) {
  std::vector<Header> headers{{":method", "CONNECT"},
                              {":protocol", "webtransport"},
                              {":scheme", "https"},
                              {":authority", authority_},
                              {":path", path}};
  // draft-02 §3.2; draft-07 has no such field.
  if (draft_ != WebTransportDraft::kDraft07) {
    headers.emplace_back("sec-webtransport-http3-draft02", "1");
  }
  for (auto& h : extra) headers.push_back(std::move(h));
  auto resp = SendRequest(std::move(headers), timeout);
  if (!resp) return Fail(resp.error());
  if (!resp->session) return Fail("refused with status " + std::to_string(resp->status));
  return resp->session;
}

Status Client::ReleaseSettings() {
  return Post([](Connection& c) { c.ReleaseSettings(); });
}

Status Client::SendRaw(std::uint64_t stream_id, std::vector<std::uint8_t> bytes, bool fin) {
  return Post([stream_id, bytes = std::move(bytes), fin](Connection& c) mutable {
    (void)c.WriteRaw(static_cast<std::int64_t>(stream_id), std::move(bytes), fin);
  });
}

Status Client::CloseConnection(std::uint64_t code, const std::string& reason, bool transport) {
  return Post([code, reason, transport](Connection& c) {
    if (transport) {
      c.CloseWithTransportError(code, reason);
    } else {
      c.CloseWithApplicationError(code, reason);
    }
  });
}

Result<std::uint64_t> Client::OpenRawStream(bool bidi, std::vector<std::uint8_t> bytes, bool fin,
                                            std::chrono::nanoseconds timeout) {
  auto promise = std::make_shared<std::promise<Result<std::uint64_t>>>();
  auto future = promise->get_future();
  auto posted = Post([promise, bidi, bytes = std::move(bytes), fin](Connection& c) mutable {
    c.OpenRawStream(bidi, std::move(bytes), fin, [promise](Result<std::int64_t> id) {
      if (id) {
        promise->set_value(static_cast<std::uint64_t>(*id));
      } else {
        promise->set_value(Fail(id.error()));
      }
    });
  });
  if (!posted) return Fail(posted.error());
  // Only the task holds the promise now: a dropped task fails the wait at once.
  promise.reset();
  return Await(future, timeout, "open stream");
}

Status Client::AbortStream(std::uint64_t stream_id, std::uint64_t h3_code) {
  return Post([stream_id, h3_code](Connection& c) {
    c.AbortRaw(static_cast<std::int64_t>(stream_id), h3_code);
  });
}

Result<bool> Client::GoawayReceived(std::chrono::nanoseconds timeout) {
  auto promise = std::make_shared<std::promise<Result<bool>>>();
  auto future = promise->get_future();
  auto posted = Post([promise](Connection& c) { promise->set_value(c.GoawayReceived()); });
  if (!posted) return Fail(posted.error());
  // Only the task holds the promise now: a dropped task fails the wait at once.
  promise.reset();
  return Await(future, timeout, "goaway");
}

Result<std::uint64_t> Client::BytesInFlight(std::chrono::nanoseconds timeout) {
  auto promise = std::make_shared<std::promise<Result<std::uint64_t>>>();
  auto future = promise->get_future();
  auto posted = Post([promise](Connection& c) {
    ngtcp2_conn_info info{};
    ngtcp2_conn_get_conn_info(c.conn(), &info);
    promise->set_value(info.bytes_in_flight);
  });
  if (!posted) return Fail(posted.error());
  // Only the task holds the promise now: a dropped task fails the wait at once.
  promise.reset();
  return Await(future, timeout, "bytes in flight");
}

bool Client::Alive(std::chrono::nanoseconds timeout) {
  auto promise = std::make_shared<std::promise<Result<bool>>>();
  auto future = promise->get_future();
  if (!Post([promise](Connection& c) { promise->set_value(!c.Failed()); })) return false;
  // Only the task holds the promise now: a dropped task fails the wait at once.
  promise.reset();
  auto r = Await(future, timeout, "alive");
  return r.has_value() && *r;
}

Status Client::Rebind() {
  UniqueFd fresh(::socket(local_.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fresh.valid()) return Fail(Error::FromErrno("socket", errno));
  sockaddr_storage any = local_;
  if (any.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&any)->sin_port = 0;
  } else {
    reinterpret_cast<sockaddr_in6*>(&any)->sin6_port = 0;
  }
  if (::bind(fresh.get(), reinterpret_cast<sockaddr*>(&any), local_len_) < 0) {
    return Fail(Error::FromErrno("bind", errno));
  }
  // The loop keeps polling the same descriptor number, now a new socket.
  if (::dup2(fresh.get(), fd_.get()) < 0) return Fail(Error::FromErrno("dup2", errno));
  return {};
}

}  // namespace lunvo::webtransport::h3
