// The server end to end on loopback, with the QUIC layer's own client as
// the browser and a socket pair as the host: admission answers, the
// listener's life (repeats, replacement, failures, the end of the client
// session), certificate rollover and the key file.
#include "wt_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "h3_client.h"
#include "test_support.h"
#include "wt_test_support.h"

namespace lunvo::wt_testing {
using namespace lunvo::webtransport;
namespace {

using testing_support::LogCapture;

constexpr char kTag16[] = "AAAAbbbbCCCCdddd";
const std::string kTag64(64, 'z');

std::vector<h3::Header> ConnectHeaders(const h3::Client& c, const std::string& path) {
  return {{":method", "CONNECT"},      {":protocol", "webtransport"},
          {":scheme", "https"},        {":authority", c.authority()},
          {":path", path},             {"origin", "https://page.example"}};
}

Status WriteMessage(h3::Stream& s, const std::vector<std::uint8_t>& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  const std::uint8_t header[4] = {static_cast<std::uint8_t>(n >> 24),
                                  static_cast<std::uint8_t>(n >> 16),
                                  static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  if (auto st = s.Write(header); !st) return st;
  return s.Write(body);
}

Result<std::vector<std::uint8_t>> ReadMessage(h3::Stream& s) {
  std::uint8_t header[4];
  if (auto st = s.ReadFull(header); !st) return Fail(st.error());
  const std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                          (std::uint32_t{header[2]} << 8) | header[3];
  std::vector<std::uint8_t> body(n);
  if (auto st = s.ReadFull(body); !st) return Fail(st.error());
  return body;
}

// Threads of this process, from /proc.
std::size_t ThreadCount() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

class ServerTest : public testing::Test {
 protected:
  void TearDown() override {
    clients_.clear();
    CloseServer();
  }

  // Closes the server, then writes what its sessions queued for the host and
  // ends the relay, as the client session's teardown does.
  void CloseServer() {
    if (server_) server_->Close();
    if (relay_) relay_->Finish();
  }
  void Make(WTServerSettings settings = {}) {
    CloseServer();
    server_.reset();
    relay_ = std::make_unique<HostRelay>(host_.writer());
    server_ = WTServer::Create(host_.writer(), *relay_, std::move(settings));
  }
  WTStatePayload Start(std::int64_t port = 0, const std::string& key = "",
                       const std::string& host = "127.0.0.1") {
    server_->Start(port, key, host);
    return host_.Expect<WTStatePayload>(FrameType::kWtState);
  }
  // A browser on local (a loopback address; "" for any).
  h3::Client& Client(std::uint16_t port, const std::string& host = "127.0.0.1",
                     const std::string& local = "") {
    h3::ClientOptions options;
    options.local_address = local;
    auto c = h3::Client::Connect(host, port, options, kWait);
    EXPECT_TRUE(c) << c.error().text();
    clients_.push_back(std::move(*c));
    return *clients_.back();
  }
  // The status a request for path gets (200 for an accepted session).
  int StatusOf(h3::Client& c, const std::string& path) {
    auto r = c.SendRequest(ConnectHeaders(c, path), kWait);
    EXPECT_TRUE(r) << r.error().text();
    if (r && r->session) sessions_.push_back(r->session);
    return r ? r->status : -1;
  }
  // A session announced to the host, with its stream.
  struct Live {
    std::shared_ptr<h3::Session> session;
    std::shared_ptr<h3::Stream> stream;
    WTSessionPayload announced;
  };
  Live Announced(h3::Client& c, const std::string& tag) {
    Live live;
    auto s = c.OpenSession("/lunvo?c=" + tag, kWait, {{"origin", "https://page.example"}});
    EXPECT_TRUE(s) << s.error().text();
    if (!s) return live;
    live.session = *s;
    auto st = live.session->OpenBidiStream();
    EXPECT_TRUE(st) << st.error().text();
    live.stream = *st;
    // The stream reaches the server with its first bytes.
    EXPECT_TRUE(WriteMessage(*live.stream, {7}));
    live.announced = host_.Expect<WTSessionPayload>(FrameType::kWtSession);
    auto data = host_.Next();
    EXPECT_TRUE(data && DataOf(*data).second == std::vector<std::uint8_t>{7});
    return live;
  }

  LogCapture logs_;
  HostEnd host_;
  std::unique_ptr<HostRelay> relay_;
  std::shared_ptr<WTServer> server_;
  std::vector<std::unique_ptr<h3::Client>> clients_;
  std::vector<std::shared_ptr<h3::Session>> sessions_;
};

TEST_F(ServerTest, RequestsAreAnsweredByPathAndIdentifier) {
  Make();
  auto state = Start();
  auto& c = Client(state.port);
  const std::vector<std::pair<std::string, int>> cases = {
      {"/lunvo/?c=" + std::string(kTag16), 404},
      {"/LUNVO?c=" + std::string(kTag16), 404},
      {"/?c=" + std::string(kTag16), 404},
      {"/lunvox?c=" + std::string(kTag16), 404},
      {"/lunvo", 400},
      {"/lunvo?c=AAAAbbbbCCCCddd", 400},                  // 15
      {"/lunvo?c=" + kTag64 + "z", 400},                  // 65
      {"/lunvo?c=AAAAbbbbCCCC-ddd", 400},
      {"/lunvo?c=AAAAbbbbCCCC_ddd", 400},
      {"/lunvo?c=" + std::string(kTag16), 200},
      {"/lunvo?c=" + kTag64, 200},
  };
  for (const auto& [path, status] : cases) EXPECT_EQ(StatusOf(c, path), status) << path;
}

TEST_F(ServerTest, AnIdentifierServesOneSessionAtATime) {
  Make({.stream_deadline = 300ms});
  auto state = Start();
  auto& c = Client(state.port);
  const std::string path = "/lunvo?c=" + std::string(kTag16);
  ASSERT_EQ(StatusOf(c, path), 200);  // opening: no stream yet
  EXPECT_EQ(StatusOf(c, path), 409);
  // It closes for want of a stream; the identifier is free again.
  ASSERT_EQ(sessions_[0]->Wait(kWait).text(), "session closed by the peer with code 0: no stream opened");
  EXPECT_EQ(StatusOf(c, path), 200);
}

// A page that lost its connection comes back with its tag: once the old
// session's browser has left what it was sent unanswered for
// replace_after, the new request replaces it; until then, and for a
// browser that answers however quiet it is, the tag stays taken.
TEST_F(ServerTest, AGoneBrowsersSessionIsReplacedByItsTagAndALiveOnesIsNot) {
  Make({.replace_after = 400ms});
  auto state = Start();
  auto& first = Client(state.port);
  Live old = Announced(first, kTag16);
  const std::string path = "/lunvo?c=" + std::string(kTag16);
  auto& second = Client(state.port, "127.0.0.1", "127.0.0.2");
  // Quiet for longer than replace_after (keep-alives come every 10 s), but
  // it answers when asked.
  const auto quiet_until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < quiet_until) {
    ASSERT_EQ(StatusOf(second, path), 409);
    std::this_thread::sleep_for(100ms);
  }
  // The browser vanishes without a word, and the host has something for it.
  UniqueFd null(::open("/dev/null", O_RDONLY));
  ASSERT_GE(::dup2(null.get(), first.socket_fd()), 0);
  ASSERT_TRUE(server_->SendData(old.announced.connection_id, Shared({1, 2, 3})));
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while ((status = StatusOf(second, path)) == 409 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(status, 200);
  // The host hears the end of the old session before the new one.
  auto ended = host_.Expect<StatusPayload>(FrameType::kStatus);
  EXPECT_EQ(ended,
            (StatusPayload{old.announced.connection_id, "closed", "replaced by a new session"}));
  auto stream = sessions_.back()->OpenBidiStream();
  ASSERT_TRUE(stream);
  ASSERT_TRUE(WriteMessage(**stream, {9}));
  auto announced = host_.Expect<WTSessionPayload>(FrameType::kWtSession);
  EXPECT_EQ(announced.connection_id, old.announced.connection_id);
}

TEST_F(ServerTest, ThirtyTwoPendingSessionsFillTheSlots) {
  Make({.stream_deadline = std::chrono::minutes(1)});
  auto state = Start();
  // Four browsers on four addresses, each within its share of eight.
  std::vector<h3::Client*> conns;
  for (int i = 1; i <= 4; ++i) {
    conns.push_back(&Client(state.port, "127.0.0.1", "127.0.0." + std::to_string(i)));
  }
  for (int i = 0; i < 32; ++i) {
    char tag[17];
    std::snprintf(tag, sizeof tag, "pending%09d", i);
    ASSERT_EQ(StatusOf(*conns[i / 8], std::string("/lunvo?c=") + tag), 200) << i;
  }
  auto& fifth = Client(state.port, "127.0.0.1", "127.0.0.5");
  EXPECT_EQ(StatusOf(fifth, "/lunvo?c=" + std::string(kTag16)), 503);
  // Closing one gives its slot back.
  sessions_[0]->Close(0, "bye");
  bool freed = false;
  for (int i = 0; i < 100 && !freed; ++i) {
    freed = server_->AdmissionForTest().PendingForTest() == 31;
    if (!freed) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(freed);
  EXPECT_EQ(StatusOf(fifth, "/lunvo?c=" + std::string(kTag16)), 200);
}

// One client holding sessions that never open their stream (reopened as
// they expire) could otherwise keep every slot: it fills its own share,
// and another address still gets in.
TEST_F(ServerTest, OneClientFillsOnlyItsShareOfThePendingSlots) {
  Make({.max_pending_per_client = 3, .stream_deadline = std::chrono::minutes(1)});
  auto state = Start();
  auto& greedy = Client(state.port, "127.0.0.1", "127.0.0.1");
  auto& other = Client(state.port, "127.0.0.1", "127.0.0.2");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(StatusOf(greedy, "/lunvo?c=greedy00000000000" + std::to_string(i)), 200) << i;
  }
  EXPECT_EQ(StatusOf(greedy, "/lunvo?c=greedy000000000003"), 503);
  EXPECT_EQ(server_->AdmissionForTest().PendingForTest("127.0.0.1"), 3);
  EXPECT_EQ(StatusOf(other, "/lunvo?c=other0000000000000"), 200);
  EXPECT_EQ(server_->AdmissionForTest().PendingForTest("127.0.0.2"), 1);
  // A session that ends gives its client's share back.
  sessions_[0]->Close(0, "bye");
  bool freed = false;
  for (int i = 0; i < 100 && !freed; ++i) {
    freed = server_->AdmissionForTest().PendingForTest("127.0.0.1") == 2;
    if (!freed) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(freed);
  EXPECT_EQ(StatusOf(greedy, "/lunvo?c=greedy000000000003"), 200);
  // Admission gives it back too.
  auto live = Announced(other, "other0000000000001");
  EXPECT_EQ(server_->AdmissionForTest().PendingForTest("127.0.0.2"), 2);
  server_->Admit(live.announced.connection_id);
  EXPECT_EQ(server_->AdmissionForTest().PendingForTest("127.0.0.2"), 1);
}

// Sessions cost no threads of their own: once one session relays, six
// more, relaying both ways, leave the process's thread count as it was.
TEST_F(ServerTest, SessionsAddNoThreads) {
  Make();
  auto state = Start();
  auto& c = Client(state.port);
  std::vector<Live> live;
  live.push_back(Announced(c, "threads000000000"));
  const std::size_t before = ThreadCount();
  for (int i = 1; i < 7; ++i) {
    char tag[17];
    std::snprintf(tag, sizeof tag, "threads%09d", i);
    live.push_back(Announced(c, tag));
  }
  for (std::size_t i = 0; i < live.size(); ++i) {
    const std::vector<std::uint8_t> body = {static_cast<std::uint8_t>(i), 2, 3};
    ASSERT_TRUE(server_->SendData(live[i].announced.connection_id, Shared(body)));
    auto got = ReadMessage(*live[i].stream);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, body);
    ASSERT_TRUE(WriteMessage(*live[i].stream, body));
    auto f = host_.Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(DataOf(*f), std::make_pair(live[i].announced.connection_id, body));
  }
  EXPECT_EQ(ThreadCount(), before);
}

TEST_F(ServerTest, AdmissionGivesBackThePendingSlot) {
  Make();
  auto state = Start();
  auto& c = Client(state.port);
  auto live = Announced(c, kTag16);
  EXPECT_EQ(server_->AdmissionForTest().PendingForTest(), 1);
  server_->Admit(live.announced.connection_id);
  EXPECT_EQ(server_->AdmissionForTest().PendingForTest(), 0);
  ASSERT_TRUE(server_->SendData(live.announced.connection_id, Shared({1, 2, 3})));
  auto back = ReadMessage(*live.stream);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(ServerTest, ARequestThatIsNotWebTransportGivesItsClaimBack) {
  Make();
  auto state = Start();
  auto& c = Client(state.port);
  const std::string path = "/lunvo?c=" + std::string(kTag16);
  auto headers = ConnectHeaders(c, path);
  headers.erase(headers.begin() + 1);  // no :protocol
  auto r = c.SendRequest(headers, kWait);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(server_->AdmissionForTest().PendingForTest(), 0);
  EXPECT_EQ(StatusOf(c, path), 200);
  bool logged = false;
  for (auto& rec : logs_.Records()) logged |= rec["msg"] == "WebTransport upgrade refused";
  EXPECT_TRUE(logged);
}

TEST_F(ServerTest, AnnouncesTheBrowsersAddressAndOrigin) {
  Make();
  auto state = Start(0, "", "");  // every address: a dual-stack socket
  auto& c = Client(state.port);
  auto live = Announced(c, kTag16);
  EXPECT_EQ(live.announced.connection_id, "wt:" + std::string(kTag16));
  EXPECT_EQ(live.announced.remote_addr.rfind("127.0.0.1:", 0), 0u) << live.announced.remote_addr;
  EXPECT_EQ(live.announced.origin, "https://page.example");
}

// The host is told the Origin as the browser sent it, so only a
// serialized origin gets through; anything else is refused before the
// request is announced.
TEST_F(ServerTest, OriginsThatAreNotSerializedOriginsAreRefusedUnannounced) {
  Make();
  auto state = Start();
  auto& c = Client(state.port);
  const std::vector<std::pair<std::string, int>> cases = {
      {"http://x\xff\xfe", 400},
      {"https://page.example/path", 400},
      {"https://user@page.example", 400},
      {"https://page example", 400},
      {"https://", 400},
      {"://page.example", 400},
      {"1http://page.example", 400},
      {"javascript:alert(1)", 400},
      {"https://page.example:8443", 200},
      {"http://[::1]:8000", 200},
      {"chrome-extension://abcdef", 200},
      {"null", 200},
  };
  int tag = 0;
  for (const auto& [origin, status] : cases) {
    const std::string path = "/lunvo?c=AAAAbbbbCCCCdd" + std::to_string(10 + tag++);
    auto headers = ConnectHeaders(c, path);
    headers.back().second = origin;
    auto r = c.SendRequest(headers, kWait);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, status) << origin;
    if (r->session) sessions_.push_back(r->session);
  }
  EXPECT_EQ(server_->AdmissionForTest().PendingForTest(), 4);  // only the four accepted hold a slot
}

TEST_F(ServerTest, RepeatedStartKeepsTheListenerAndItsSessions) {
  Make();
  auto first = Start();
  ASSERT_TRUE(first.listening);
  ASSERT_EQ(first.hashes.size(), 2u);
  auto& c = Client(first.port);
  auto live = Announced(c, kTag16);
  EXPECT_EQ(Start(first.port), first);
  EXPECT_EQ(Start(0), first);
  ASSERT_TRUE(WriteMessage(*live.stream, {9, 9}));
  auto f = host_.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(DataOf(*f).second, (std::vector<std::uint8_t>{9, 9}));
}

TEST_F(ServerTest, StartWithOtherParametersStopsTheSessionsFirst) {
  Make();
  auto first = Start();
  auto& c = Client(first.port);
  auto live = Announced(c, kTag16);
  server_->Start(0, "", "::1");
  auto status = host_.Expect<StatusPayload>(FrameType::kStatus);
  EXPECT_EQ(status, (StatusPayload{live.announced.connection_id, "closed", "server stopped"}));
  auto state = host_.Expect<WTStatePayload>(FrameType::kWtState);
  EXPECT_TRUE(state.listening);
  EXPECT_NE(state.port, 0);
  // The close reached the browser before the connection went.
  auto end = live.session->Wait(kWait);
  EXPECT_TRUE(end.Is(ErrorCode::kPeerClosedSession)) << end.text();
  auto peer = live.session->PeerClose();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->code, 0u);
  EXPECT_EQ(peer->reason, "server stopped");
}

struct StartFailure {
  const char* name;
  std::string host;
  bool port_in_use;
  std::string error_prefix;
  const char* log;  // nullptr: not logged
};

void PrintTo(const StartFailure& f, std::ostream* os) { *os << f.name; }

class StartFailureTest : public ServerTest, public testing::WithParamInterface<StartFailure> {};

TEST_P(StartFailureTest, ReportsAndLeavesNoListener) {
  const StartFailure& f = GetParam();
  Make();
  ASSERT_TRUE(Start().listening);  // a listener with other parameters runs
  UniqueFd taken(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = f.port_in_use ? ntohs(a.sin_port) : 0;
  auto state = Start(port, "", f.host);
  EXPECT_FALSE(state.listening);
  EXPECT_EQ(state.port, 0);
  EXPECT_TRUE(state.hashes.empty());
  std::string prefix = f.error_prefix;
  if (f.port_in_use) prefix += std::to_string(port) + ": bind: ";
  EXPECT_EQ(state.error.rfind(prefix, 0), 0u) << state.error;
  EXPECT_EQ(server_->ListenerForTest(), nullptr);
  bool logged = false;
  for (auto& r : logs_.Records()) {
    logged |= f.log != nullptr && r["msg"] == f.log && r["error"] == state.error;
  }
  EXPECT_EQ(logged, f.log != nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailureTest,
    testing::Values(StartFailure{"HostName", "localhost", false,
                                 "bind host \"localhost\" isn't an IP address", nullptr},
                    StartFailure{"ShortIpv4", "127.1", false,
                                 "bind host \"127.1\" isn't an IP address", nullptr},
                    StartFailure{"PortInUse", "127.0.0.1", true, "listen udp 127.0.0.1:",
                                 "WebTransport not started: UDP port unavailable"}),
    [](const testing::TestParamInfo<StartFailure>& info) { return std::string(info.param.name); });

TEST_F(ServerTest, CloseReleasesThePortAndTellsTheHostNothing) {
  Make();
  auto state = Start(0, "", "127.0.0.1");
  auto& c = Client(state.port);
  auto live = Announced(c, kTag16);
  CloseServer();
  EXPECT_TRUE(host_.Silent());
  UniqueFd again(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(state.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(again.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << errno;
  EXPECT_EQ(live.session->PeerClose().value_or(h3::SessionCloseInfo{}).reason, "server stopped");
  server_->Start(0, "", "127.0.0.1");  // after Close: nothing
  EXPECT_TRUE(host_.Silent());
}

TEST_F(ServerTest, RolloverReportsTheNewPairAndLeavesSessionsAlone) {
  auto now = std::make_shared<std::atomic<std::int64_t>>(1'800'000'000);
  Make({.rotation_check = 200ms,
        .now = [now] { return std::chrono::system_clock::time_point(std::chrono::seconds(now->load())); }});
  auto first = Start();
  auto& c = Client(first.port);
  auto live = Announced(c, kTag16);
  EXPECT_TRUE(host_.Silent(500ms)) << "unchanged hashes send nothing";
  *now += 7 * 24 * 3600;
  auto rolled = host_.Expect<WTStatePayload>(FrameType::kWtState, 5s);
  EXPECT_TRUE(rolled.listening);
  EXPECT_EQ(rolled.port, first.port);
  ASSERT_EQ(rolled.hashes.size(), 2u);
  EXPECT_EQ(rolled.hashes[0], first.hashes[1]);
  EXPECT_NE(rolled.hashes[1], first.hashes[1]);
  ASSERT_TRUE(WriteMessage(*live.stream, {4}));
  auto f = host_.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(DataOf(*f).second, std::vector<std::uint8_t>{4});
  // A repeated WT_START reports the current pair.
  EXPECT_EQ(Start(first.port).hashes, rolled.hashes);
}

TEST_F(ServerTest, KeyFileIsKeptAndReusedAcrossServers) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("lunvo-wt-key-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const std::string key = (dir / "keys" / "wt.pem").string();
  Make();
  auto first = Start(0, key);
  ASSERT_TRUE(first.listening) << first.error;
  struct stat st{};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  CloseServer();
  auto content = [&] {
    std::ifstream in(key);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string stored = content();
  EXPECT_EQ(stored.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);

  // The next client session's server uses the same key, and so reports the
  // same certificate hashes; a key made in memory gives others.
  Make();
  auto again = Start(0, key);
  EXPECT_TRUE(again.listening);
  EXPECT_EQ(again.hashes, first.hashes);
  CloseServer();
  EXPECT_EQ(content(), stored);
  Make();
  auto in_memory = Start(0, "");
  EXPECT_TRUE(in_memory.listening);
  EXPECT_NE(in_memory.hashes, first.hashes);
  CloseServer();

  // An unusable file is kept aside and a new key takes its place, with a
  // warning.
  std::ofstream(key, std::ios::trunc) << "not a key";
  Make();
  auto replaced = Start(0, key);
  ASSERT_TRUE(replaced.listening);
  EXPECT_NE(content(), stored);
  EXPECT_EQ(content().rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  bool warned = false;
  for (auto& r : logs_.Records()) warned |= r["level"] == "WARN";
  EXPECT_TRUE(warned);
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir / "keys")) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u) << "the key, what was there, and no temporary file";
  EXPECT_EQ(names[0], "wt.pem");
  EXPECT_EQ(names[1].rfind("wt.pem.unusable-", 0), 0u);
  std::ifstream kept(dir / "keys" / names[1]);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not a key");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace lunvo::wt_testing
