#include "wt_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>

#include "log.h"
#include "protocol_records.h"
#include "wt_session.h"

namespace lunvo::webtransport {
using control::EncodeRecord;
using control::FrameType;
using control::FrameWriter;
using control::HostRelay;
using control::kStatusClosed;
using control::SharedBytes;
using control::WTStatePayload;

namespace {

constexpr std::string_view kSessionPath = "/lunvo";
constexpr std::string_view kIdPrefix = "wt:";

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool IsAsciiAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsAsciiDigit(c);
}

// A numeric host (IPv4, or IPv6 with an optional zone) and port as a
// socket address; an empty host is every local address.
Result<addrinfo*> ResolveNumeric(const std::string& host, std::int64_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int rv = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rv != 0 && host.empty()) {
    hints.ai_family = AF_INET;  // a system without IPv6
    rv = ::getaddrinfo(nullptr, service.c_str(), &hints, &res);
  }
  if (rv != 0) return Fail(::gai_strerror(rv));
  return res;
}

std::string HostPort(const std::string& host, std::int64_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// A UDP socket bound to host and port. An empty host binds every address,
// IPv4 and IPv6 alike where the system has IPv6.
Result<UniqueFd> BindUdp(const std::string& host, std::int64_t port) {
  const std::string what = "listen udp " + HostPort(host, port);
  if (port < 0 || port > 65535) return Fail(what + ": invalid port");
  auto res = ResolveNumeric(host, port);
  if (!res) return Fail(what + ": " + res.error().text());
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> ai(*res, ::freeaddrinfo);
  UniqueFd fd(::socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(Error::FromErrno(what + ": socket", errno));
  if (ai->ai_family == AF_INET6 && host.empty()) {
    int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
    return Fail(Error::FromErrno(what + ": bind", errno));
  }
  return fd;
}

Result<std::uint16_t> BoundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Fail(Error::FromErrno("getsockname", errno));
  }
  const auto* sa = reinterpret_cast<const sockaddr*>(&addr);
  return ntohs(sa->sa_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port
                                         : reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
}

// Dotted-quad IPv4 or IPv6 text (with an optional zone); no host names,
// and none of the short IPv4 forms such as "127.1".
bool IsIpLiteral(const std::string& host) {
  in6_addr buf;
  if (::inet_pton(AF_INET, host.c_str(), &buf) == 1) return true;
  const auto zone = host.find('%');
  if (zone == host.size() - 1) return false;
  return ::inet_pton(AF_INET6, host.substr(0, zone).c_str(), &buf) == 1;
}

}  // namespace

bool isSessionTag(std::string_view c) {
  if (c.size() < 16 || c.size() > 64) return false;
  for (char ch : c) {
    if (!IsAsciiAlnum(ch)) return false;
  }
  return true;
}

namespace {

// RFC 6454 §6.2: "null", or scheme "://" host [":" port], in printable
// ASCII. The host is told the Origin as it came, so anything else (a
// control byte, a path, bytes that are not ASCII) is refused here.
bool IsSerializedOrigin(std::string_view origin) {
  if (origin == "null") return true;
  const std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  const std::string_view scheme = origin.substr(0, sep);
  const std::string_view host = origin.substr(sep + 3);
  const auto scheme_char = [](char c) {
    return IsAsciiAlnum(c) || c == '+' || c == '-' || c == '.';
  };
  if (!IsAsciiAlnum(scheme[0]) || IsAsciiDigit(scheme[0]) ||
      !std::all_of(scheme.begin(), scheme.end(), scheme_char)) {
    return false;
  }
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return c > 0x20 && c < 0x7F && c != '/' && c != '?' && c != '#' && c != '@' && c != '\\';
  });
}

}  // namespace

std::string quoteText(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // A whole, valid UTF-8 sequence of more than one byte is kept as it is.
    std::size_t len = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 1;
    if (c >= 0x80 && len > 1 && i + len <= s.size()) {
      bool ok = true;
      for (std::size_t k = 1; k < len; ++k) {
        ok = ok && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
      }
      if (ok) {
        out.append(s.substr(i, len));
        i += len;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

// --- the listener's stop signal ---

void wtListener::Stop() {
  std::lock_guard lock(stop_mu_);
  stopped_ = true;
  stop_cv_.notify_all();
}

bool wtListener::Stopped() {
  std::lock_guard lock(stop_mu_);
  return stopped_;
}

bool wtListener::WaitUntil(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(stop_mu_);
  return !stop_cv_.wait_until(lock, until, [this] { return stopped_; });
}

// --- the server ---

std::shared_ptr<WTServer> WTServer::Create(FrameWriter& writer, HostRelay& relay,
                                           WTServerSettings settings) {
  return std::shared_ptr<WTServer>(new WTServer(writer, relay, std::move(settings)));
}

WTServer::WTServer(FrameWriter& writer, HostRelay& relay, WTServerSettings settings)
    : writer_(writer), settings_(std::move(settings)), relay_(relay) {}

// Without Close, the last reference may go on one of the server's own
// threads, which cannot wait for itself; no session can be left by then,
// since every session holds its server.
WTServer::~WTServer() { shutdown(); }

void WTServer::Start(std::int64_t port, const std::string& key_path, const std::string& host) {
  joinRetired();
  std::lock_guard lifecycle(lifecycle_);
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    if (running_ && running_->key_path == key_path && running_->host == host &&
        (port == 0 || port == running_->port)) {
      std::vector<std::string> hashes = running_->hashes;
      const std::uint16_t bound = running_->port;
      lock.unlock();
      sendState(true, bound, std::move(hashes), "");
      return;
    }
  }
  stopListener(true);

  auto key = key_path.empty() ? generateCertKey() : loadOrCreateCertKey(key_path);
  if (!key) {
    log::Error("WebTransport not started", {{"error", key.error()}});
    sendState(false, 0, {}, key.error().text());
    return;
  }
  auto listener = makeListener(std::move(*key), port, host, key_path);
  if (!listener) return;  // reported by makeListener
  std::shared_ptr<wtListener> l = std::move(*listener);
  {
    std::lock_guard lock(mu_);
    running_ = l;
  }
  // The threads hold the server weakly: if its owner lets it go, they end.
  l->serve_thread = std::thread([weak = weak_from_this(), l] {
    Status served = l->server->Serve();
    if (auto self = weak.lock()) self->serveEnded(l, served);
  });
  l->rotation_thread = std::thread([weak = weak_from_this(), l] { watchRotation(weak, l); });
  log::Info("WebTransport listening", {{"port", l->port}});
  sendState(true, l->port, l->hashes, "");
}

// The certificates, the socket and the QUIC server of a new listener; a
// failure is logged and reported to the host here.
Result<std::shared_ptr<wtListener>> WTServer::makeListener(CertKey key, std::int64_t port,
                                                          const std::string& host,
                                                          const std::string& key_path) {
  auto l = std::make_shared<wtListener>();
  l->host = host;
  l->key_path = key_path;
  l->certs = std::make_shared<certSource>(std::move(key), settings_.now);
  auto hashes = l->certs->Hashes();
  if (!hashes) {
    log::Error("WebTransport not started", {{"error", hashes.error()}});
    sendState(false, 0, {}, hashes.error().text());
    return Fail(hashes.error());
  }
  l->hashes = std::move(*hashes);
  if (!host.empty() && !IsIpLiteral(host)) {
    std::string text = "bind host " + quoteText(host) + " isn't an IP address";
    sendState(false, 0, {}, text);
    return Fail(text);
  }
  auto fail = [&](const Error& e) -> Result<std::shared_ptr<wtListener>> {
    log::Error("WebTransport not started: UDP port unavailable", {{"port", port}, {"error", e}});
    sendState(false, 0, {}, e.text());
    return Fail(e);
  };
  auto udp = BindUdp(host, port);
  if (!udp) return fail(udp.error());
  l->udp = std::move(*udp);
  auto bound = BoundPort(l->udp.get());
  if (!bound) return fail(bound.error());
  l->port = *bound;

  h3::ServerOptions options;
  options.certificate = [certs = l->certs] { return certs->GetCertificate(); };
  std::weak_ptr<wtListener> weak = l;
  options.handler = [self = weak_from_this(), weak](h3::Request& req) {
    auto server = self.lock();
    return server ? server->handle(weak, req) : 503;
  };
  options.keep_alive = std::chrono::seconds(10);
  options.idle_timeout = std::chrono::seconds(30);
  options.max_incoming_bidi_streams = 16;
  options.max_incoming_uni_streams = 16;
  options.max_request_header_bytes = 16384;
  options.drain_timeout = settings_.drain_timeout;
  auto server = h3::Server::Create(l->udp.get(), std::move(options));
  if (!server) return fail(server.error());
  l->server = std::move(*server);
  return l;
}

void WTServer::serveEnded(const std::shared_ptr<wtListener>& listener, const Status& served) {
  if (listener->Stopped()) return;  // stopped on purpose: nothing to report
  std::lock_guard lifecycle(lifecycle_);
  {
    std::lock_guard lock(mu_);
    if (running_ != listener) return;
  }
  const std::string why = served ? std::string("server closed") : served.error().text();
  log::Error("WebTransport server stopped", {{"error", why}});
  stopListener(true);
  sendState(false, 0, {}, "WebTransport server stopped: " + why);
}

void WTServer::watchRotation(const std::weak_ptr<WTServer>& weak,
                             const std::shared_ptr<wtListener>& listener) {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    {
      auto self = weak.lock();
      if (!self) return;
      next += self->settings_.rotation_check;
    }
    if (!listener->WaitUntil(next)) return;
    if (auto self = weak.lock()) self->checkRotation(listener);
  }
}

void WTServer::checkRotation(const std::shared_ptr<wtListener>& listener) {
  {
    std::unique_lock lifecycle(lifecycle_);
    auto hashes = listener->certs->Hashes();
    if (!hashes) {
      lifecycle.unlock();
      log::Error("WebTransport certificate rollover failed", {{"error", hashes.error()}});
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (running_ != listener || *hashes == listener->hashes) return;
      listener->hashes = *hashes;
    }
    log::Info("WebTransport certificate rolled over", {{"port", listener->port}});
    sendState(true, listener->port, std::move(*hashes), "");
  }
}

void WTServer::stopListener(bool notify) {
  std::shared_ptr<wtListener> listener;
  std::vector<std::shared_ptr<wtSession>> live;
  {
    std::lock_guard lock(mu_);
    listener = std::exchange(running_, nullptr);
    // Sessions still waiting for their stream are closed as well: they
    // could not register with a stopped listener anyway, and a closed one
    // lets the listener stop without waiting for it.
    for (auto& [id, s] : claimed_) {
      if (s) live.push_back(s);
    }
  }
  for (auto& s : live) s->close("server stopped", notify, kStatusClosed);
  // Their STATUS frames reach the host before whatever the caller writes
  // next (the new listener's WT_STATE).
  if (notify) {
    for (auto& s : live) s->awaitFramesWritten();
  }
  if (!listener) return;
  listener->Stop();
  listener->server->Close();  // returns once the loop no longer uses the socket
  listener->udp.reset();
  for (std::thread* t : {&listener->serve_thread, &listener->rotation_thread}) {
    if (t->joinable()) retired_.push_back(std::move(*t));
  }
}

void WTServer::joinRetired() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lifecycle(lifecycle_);
    threads.swap(retired_);
  }
  for (auto& t : threads) {
    // A listener thread may drop the last reference to this server.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void WTServer::shutdown() {
  {
    std::lock_guard lifecycle(lifecycle_);
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    stopListener(false);
  }
  joinRetired();
}

void WTServer::Close() {
  shutdown();
  // Then the sessions' tasks and timers. The sessions' queues are sealed by
  // now and take nothing more; what they hold goes out when the relay's
  // owner (the client session, after its other subsystems) finishes it.
  // The client session's writer is not touched after this.
  work_->Wait();
}

void WTServer::sendState(bool listening, std::int64_t port, std::vector<std::string> hashes,
                         std::string error) {
  WTStatePayload payload{listening, port, std::move(hashes), std::move(error)};
  if (Status st = writer_.WriteFrame(FrameType::kWtState, EncodeRecord(payload)); !st) {
    log::Error("Error sending WT_STATE", {{"error", st.error()}});
  }
}

// The request handler, on the QUIC loop: it validates, reserves and hands
// the session on; it never waits for the host.
int WTServer::handle(const std::weak_ptr<wtListener>& listener, h3::Request& request) {
  if (request.path != kSessionPath) return 404;
  const std::string c = request.QueryValue("c");
  if (!isSessionTag(c)) return 400;
  // An Origin the host could not take at its word is refused, and the
  // request is never announced.
  const std::string origin = request.HeaderValue("origin");
  if (!origin.empty() && !IsSerializedOrigin(origin)) return 400;
  const std::string id = std::string(kIdPrefix) + c;
  auto l = listener.lock();
  int status = reserve(id, l.get(), request.remote_client);
  // A page that lost its connection (an outage, a network change the old
  // connection did not survive) comes back with its tag while the old
  // session would wait for its idle timeout: it is replaced once its
  // browser has stopped answering. A live session keeps its tag (409).
  if (status == 409 && replaceGone(id)) status = reserve(id, l.get(), request.remote_client);
  if (status != 0) return status;
  auto sess = request.Upgrade();
  if (!sess) {
    {
      std::lock_guard lock(mu_);
      claimed_.erase(id);
    }
    release(id);
    log::Info("WebTransport upgrade refused", {{"error", sess.error()}});
    return 400;
  }
  openSession(id, listener, std::move(*sess), origin);
  return 200;
}

bool WTServer::replaceGone(const std::string& id) {
  std::shared_ptr<wtSession> old;
  {
    std::lock_guard lock(mu_);
    if (auto it = claimed_.find(id); it != claimed_.end()) old = it->second;
  }
  if (!old || !old->browserGone(settings_.replace_after)) return false;
  // Its STATUS reaches the host before the new session's WT_SESSION: the
  // relay keeps a new queue for the identifier behind the sealed one.
  old->close(std::string(kReplacedReason), true, kStatusClosed);
  return true;
}

void WTServer::openSession(const std::string& id, const std::weak_ptr<wtListener>& listener,
                           std::shared_ptr<h3::Session> sess, std::string origin) {
  auto to_host = relay_.MakeQueue(id, kWtToHostHigh + kWtMessageLimit, kWtToHostHigh, kWtToHostLow);
  to_host->OpenData();
  auto session = std::make_shared<wtSession>(id, shared_from_this(), std::move(sess),
                                             std::move(origin), std::move(to_host));
  bool still_running = false;
  {
    std::lock_guard lock(mu_);
    claimed_[id] = session;
    still_running = !closed_ && running_ == listener.lock();
  }
  session->open(listener);
  // A stop that took its snapshot of the sessions just before this one was
  // entered would not have closed it.
  if (!still_running) session->close("server stopped", false, kStatusClosed);
}

int WTServer::reserve(const std::string& id, const wtListener* listener,
                      const std::string& client) {
  std::lock_guard lock(mu_);
  if (closed_ || listener == nullptr || running_.get() != listener) return 503;
  if (claimed_.contains(id)) return 409;
  if (pending_ >= settings_.max_pending) return 503;
  // The client's share: the slots protect the host from more sessions
  // than it can admit at once, and one client must not spend them all.
  auto held = pending_by_client_.find(client);
  if (held != pending_by_client_.end() && held->second >= settings_.max_pending_per_client) {
    return 503;
  }
  claimed_.emplace(id, nullptr);
  ++pending_;
  ++pending_by_client_[client];
  slot_client_.emplace(id, client);
  return 0;
}

void WTServer::release(const std::string& id) {
  std::lock_guard lock(mu_);
  --pending_;
  auto slot = slot_client_.find(id);
  if (slot == slot_client_.end()) return;
  auto held = pending_by_client_.find(slot->second);
  if (held != pending_by_client_.end() && --held->second <= 0) pending_by_client_.erase(held);
  slot_client_.erase(slot);
}

std::shared_ptr<wtSession> WTServer::session(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

Status WTServer::SendData(std::string_view id, SharedBytes data) {
  auto s = session(id);
  if (!s) return Fail("no WebTransport session " + std::string(id));
  return s->send(std::move(data));
}

void WTServer::Disconnect(std::string_view id) {
  if (auto s = session(id)) s->close("closed by the host", false, kStatusClosed);
}

void WTServer::Admit(std::string_view id) {
  if (auto s = session(id)) s->admit();
}

std::shared_ptr<wtListener> WTServer::ListenerForTest() {
  std::lock_guard lock(mu_);
  return running_;
}

int WTServer::PendingForTest() {
  std::lock_guard lock(mu_);
  return pending_;
}

int WTServer::PendingForTest(const std::string& client) {
  std::lock_guard lock(mu_);
  auto it = pending_by_client_.find(client);
  return it == pending_by_client_.end() ? 0 : it->second;
}

}  // namespace lunvo::webtransport
