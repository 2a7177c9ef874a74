// wt_echo: a WebTransport echo server on this layer, for end-to-end tests and
// benchmarks with a browser. Listens on 127.0.0.1 (port from argv[1], default
// 0) and prints JSON lines: the bound port and the current certificate's
// hash (the store's unpadded URL-safe base64 of its SHA-256),
// then one line per session event (a new session names the WebTransport
// draft its connection speaks). Path "/echo" is upgraded, anything else
// answered 404. On the session's first bidirectional stream every message
// (4-byte big-endian length, then the bytes) is echoed back; a message
// "close:<reason>" makes the server close the session with code 0 and that
// reason. Further streams are cancelled with code 0. Path "/sink" reads its
// first stream to the end, answers "done" and reports the bytes, the time
// and the process CPU it took (for benchmarks with the browser as sender).
// Path "/source" reads one message "COUNT SIZE" and writes COUNT messages of
// SIZE bytes back (for benchmarks with the browser as receiver).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "cert_store.h"
#include "h3.h"
#include "unique_fd.h"

namespace {

using namespace lunvo;
using namespace lunvo::webtransport;
using namespace lunvo::webtransport::h3;

std::mutex out_mu;

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      continue;
    }
    out.push_back(c);
  }
  return out + "\"";
}

void Emit(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

const char* Kind(const Error& e) {
  if (e.Is(ErrorCode::kEof)) return "eof";
  if (e.Is(ErrorCode::kPeerClosedSession)) return "peerSession";
  if (e.Is(ErrorCode::kPeerClosedConnection)) return "peerConnection";
  return "other";
}

void RefuseOthers(std::shared_ptr<Session> s) {
  std::thread([s] {
    while (auto u = s->AcceptUniStream()) {
      (*u)->CancelRead(0);
      Emit("{\"event\":\"refused\",\"kind\":\"uni\"}");
    }
  }).detach();
  std::thread([s] {
    while (auto b = s->AcceptBidiStream(std::chrono::nanoseconds::max())) {
      (*b)->CancelRead(0);
      (*b)->CancelWrite(0);
      Emit("{\"event\":\"refused\",\"kind\":\"bidi\"}");
    }
  }).detach();
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void RunSink(std::shared_ptr<Session> s) {
  auto st = s->AcceptBidiStream(std::chrono::seconds(10));
  if (!st) return;
  std::vector<std::uint8_t> buf(1 << 20);
  std::size_t total = 0;
  auto first = (*st)->Read(buf);
  if (!first) return;
  total += *first;
  const auto t0 = std::chrono::steady_clock::now();
  const double cpu0 = CpuSeconds();
  for (;;) {
    auto n = (*st)->Read(buf);
    if (!n) break;
    total += *n;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  const std::uint8_t done[] = {'d', 'o', 'n', 'e'};
  (void)(*st)->Write(done);
  (void)(*st)->CloseWrite();
  Emit("{\"event\":\"sink\",\"bytes\":" + std::to_string(total) +
       ",\"seconds\":" + std::to_string(secs) + ",\"cpu\":" + std::to_string(cpu) + "}");
  (void)s->Wait(std::chrono::seconds(30));
}

void RunSource(std::shared_ptr<Session> s) {
  auto st = s->AcceptBidiStream(std::chrono::seconds(10));
  if (!st) return;
  std::uint8_t hdr[4];
  if (!(*st)->ReadFull(hdr)) return;
  const std::uint32_t n = (std::uint32_t{hdr[0]} << 24) | (hdr[1] << 16) | (hdr[2] << 8) | hdr[3];
  if (n > 64) return;
  std::string request(n, '\0');
  if (!(*st)->ReadFull({reinterpret_cast<std::uint8_t*>(request.data()), n})) return;
  unsigned long count = 0, size = 0;
  if (std::sscanf(request.c_str(), "%lu %lu", &count, &size) != 2 || size > (16u << 20)) return;
  std::vector<std::uint8_t> message(4 + size);
  for (std::size_t i = 0; i < size; ++i) message[4 + i] = static_cast<std::uint8_t>(i * 31);
  message[0] = static_cast<std::uint8_t>(size >> 24);
  message[1] = static_cast<std::uint8_t>(size >> 16);
  message[2] = static_cast<std::uint8_t>(size >> 8);
  message[3] = static_cast<std::uint8_t>(size);
  for (unsigned long i = 0; i < count; ++i) {
    if (!(*st)->Write(message)) return;
  }
  (void)s->Wait(std::chrono::seconds(60));
}

void RunSession(std::shared_ptr<Session> s) {
  auto first = s->AcceptBidiStream(std::chrono::seconds(10));
  if (!first) {
    s->Close(0, "no stream opened");
    Emit("{\"event\":\"ended\",\"error\":" + Quote(first.error().text()) + "}");
    return;
  }
  RefuseOthers(s);
  Stream& st = **first;
  std::uint8_t hdr[4];
  std::string why;
  const char* kind = "other";
  for (;;) {
    if (auto r = st.ReadFull(hdr); !r) {
      why = r.error().text();
      kind = Kind(r.error());
      break;
    }
    const std::uint32_t n = (std::uint32_t{hdr[0]} << 24) | (hdr[1] << 16) | (hdr[2] << 8) | hdr[3];
    if (n > (16u << 20)) {
      why = "message too large";
      break;
    }
    std::vector<std::uint8_t> body(n);
    if (auto r = st.ReadFull(body); !r) {
      why = r.error().text();
      kind = Kind(r.error());
      break;
    }
    const std::string text(body.begin(), body.end());
    if (text.rfind("close:", 0) == 0) {
      s->Close(0, text.substr(6));
      why = "closed by the server";
      kind = "local";
      break;
    }
    if (auto w = st.Write(hdr); !w) {
      why = w.error().text();
      kind = Kind(w.error());
      break;
    }
    if (auto w = st.Write(body); !w) {
      why = w.error().text();
      kind = Kind(w.error());
      break;
    }
  }
  Emit("{\"event\":\"ended\",\"error\":" + Quote(why) + ",\"kind\":\"" + kind + "\"}");
  s->Close(0, "");
}

}  // namespace

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 0;
  // Certificates come from the program's own certificate store, with a key
  // that lives only in memory.
  auto key = GenerateCertKey();
  if (!key) {
    std::fprintf(stderr, "key: %s\n", key.error().text().c_str());
    return 1;
  }
  auto source = std::make_shared<certSource>(std::move(*key), certSource::Clock{});
  auto hashes = source->Hashes();
  if (!hashes) {
    std::fprintf(stderr, "certificate: %s\n", hashes.error().text().c_str());
    return 1;
  }
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    std::perror("udp");
    return 1;
  }
  ServerOptions options;
  options.certificate = [source] { return source->GetCertificate(); };
  options.handler = [](Request& req) -> int {
    if (req.path != "/echo" && req.path != "/sink" && req.path != "/source") return 404;
    auto s = req.Upgrade();
    if (!s) return 400;
    Emit("{\"event\":\"session\",\"remote\":" + Quote((*s)->RemoteAddress()) +
         ",\"origin\":" + Quote(req.HeaderValue("origin")) +
         ",\"draft\":" + Quote(req.draft ? std::string(DraftName(*req.draft)) : "") + "}");
    auto run = req.path == "/sink" ? RunSink : req.path == "/source" ? RunSource : RunSession;
    std::thread(run, *s).detach();
    return 200;
  };
  auto server = Server::Create(fd.get(), std::move(options));
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().text().c_str());
    return 1;
  }
  Emit("{\"event\":\"listening\",\"port\":" + std::to_string(ntohs(addr.sin_port)) +
       ",\"hash\":\"" + hashes->front() + "\"}");
  auto served = (*server)->Serve();
  if (!served) {
    std::fprintf(stderr, "serve: %s\n", served.error().text().c_str());
    return 1;
  }
  return 0;
}
