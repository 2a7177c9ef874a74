#include "wt_server.h"

#include <algorithm>

#include "log.h"
#include "protocol_records.h"
#include "udp_bind.h"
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

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

bool IsAsciiAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsAsciiDigit(c);
}

// True for a query value c that may name a session: 16 to 64 ASCII letters
// and digits, nothing else.
bool IsSessionTag(std::string_view c) {
  if (c.size() < 16 || c.size() > 64) return false;
  for (char ch : c) {
    if (!IsAsciiAlnum(ch)) return false;
  }
  return true;
}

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
    : writer_(writer),
      settings_(std::move(settings)),
      relay_(relay),
      admission_(
          std::make_shared<WtAdmission>(settings_.max_pending, settings_.max_pending_per_client)) {}

// Without Close, the last reference may go on one of the server's own
// threads, which cannot wait for itself; what the sessions still use of
// the server (its admission tables and work group) they hold themselves.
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

  auto key = key_path.empty() ? GenerateCertKey() : loadOrCreateCertKey(key_path);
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
  admission_->Open(l.get());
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
    std::string text = "bind host " + QuoteText(host) + " isn't an IP address";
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
  {
    std::lock_guard lock(mu_);
    listener = std::exchange(running_, nullptr);
  }
  // Sessions still waiting for their stream are closed as well: they
  // could not register with a stopped listener anyway, and a closed one
  // lets the listener stop without waiting for it.
  const std::vector<std::shared_ptr<wtSession>> live = admission_->Stop();
  for (auto& s : live) s->close("server stopped", notify, kStatusClosed);
  // Their STATUS frames reach the host before whatever the caller writes
  // next (the new listener's WT_STATE).
  if (notify) {
    for (auto& s : live) s->AwaitFramesWritten();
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
  if (!IsSessionTag(c)) return 400;
  // An Origin the host could not take at its word is refused, and the
  // request is never announced.
  const std::string origin = request.HeaderValue("origin");
  if (!origin.empty() && !IsSerializedOrigin(origin)) return 400;
  const std::string id = std::string(control::kWebTransportPrefix) + c;
  auto l = listener.lock();
  const int status =
      admission_->ReserveReplacingGone(id, l.get(), request.remote_client, settings_.replace_after);
  if (status != 0) return status;
  auto sess = request.Upgrade();
  if (!sess) {
    admission_->Unclaim(id);
    admission_->release(id);
    log::Info("WebTransport upgrade refused", {{"error", sess.error()}});
    return 400;
  }
  OpenSession(id, listener, std::move(*sess), origin);
  return 200;
}

void WTServer::OpenSession(const std::string& id, const std::weak_ptr<wtListener>& listener,
                           std::shared_ptr<h3::Session> sess, std::string origin) {
  auto to_host = relay_.MakeQueue(id, kWtToHostHigh + kWtMessageLimit, kWtToHostHigh, kWtToHostLow);
  to_host->OpenData();
  const WtSessionContext context{admission_, work_, settings_.stream_deadline,
                                 settings_.admit_deadline};
  auto session = std::make_shared<wtSession>(id, context, std::move(sess), std::move(origin),
                                             std::move(to_host));
  const bool still_running = admission_->Attach(id, session, listener.lock().get());
  session->open(listener);
  // A stop that took its snapshot of the sessions just before this one was
  // attached would not have closed it.
  if (!still_running) session->close("server stopped", false, kStatusClosed);
}

Status WTServer::SendData(std::string_view id, SharedBytes data) {
  auto s = admission_->session(id);
  if (!s) return Fail("no WebTransport session " + std::string(id));
  return s->send(std::move(data));
}

void WTServer::Disconnect(std::string_view id) {
  if (auto s = admission_->session(id)) s->close("closed by the host", false, kStatusClosed);
}

void WTServer::Admit(std::string_view id) {
  if (auto s = admission_->session(id)) s->admit();
}

std::shared_ptr<wtListener> WTServer::ListenerForTest() {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace lunvo::webtransport
