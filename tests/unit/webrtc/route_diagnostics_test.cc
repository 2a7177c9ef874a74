#include "route_diagnostics.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace lunvo {
using namespace lunvo::webrtc;
namespace {

using namespace std::string_literals;

// ---------------------------------------------------------------------------
// candidateTally

TEST(CandidateTallyTest, AddLabelsByKindAndMarksOnlyMdns) {
  struct Case {
    std::string_view kind, address, want;
  };
  const std::vector<Case> cases = {
      {"", "1.2.3.4", "1 unknown"},
      {"host", "x.local", "1 host(mdns)"},
      {"", "X.LOCAL", "1 unknown(mdns)"},
      {"srflx", "2001:db8::1", "1 srflx"},
      {"relay", "", "1 relay"},
      {"host", "10.0.0.1", "1 host"},
      {"prflx", "not an address", "1 prflx"},
  };
  for (const Case& c : cases) {
    candidateTally t;
    t.add(c.kind, c.address);
    EXPECT_EQ(t.String(), c.want) << "kind \"" << c.kind << "\" address \"" << c.address << "\"";
  }
}

TEST(CandidateTallyTest, TextSortsLabelsByBytesAndCountsRepeats) {
  candidateTally empty;
  EXPECT_EQ(empty.String(), "none");

  candidateTally t;
  t.add("srflx", "198.51.100.1");
  t.add("relay", "198.51.100.2");
  t.add("host", "a.local");
  t.add("host", "10.0.0.1");
  t.add("host", "b.local");
  EXPECT_EQ(t.String(), "1 host, 2 host(mdns), 1 relay, 1 srflx");

  // Byte order, not locale order: upper case before lower case, and bytes
  // above 0x7f after every ASCII letter.
  candidateTally bytes;
  bytes.add("\xc3\xa9", "");
  bytes.add("z", "");
  bytes.add("Z", "");
  EXPECT_EQ(bytes.String(), "1 Z, 1 z, 1 \xc3\xa9");

  std::ostringstream os;
  os << t << " | " << empty;
  EXPECT_EQ(os.str(), "1 host, 2 host(mdns), 1 relay, 1 srflx | none");
}

TEST(CandidateTallyTest, AddSignaledCountsOnlyCandidateLines) {
  struct Case {
    std::string_view line, want;
  };
  const std::vector<Case> cases = {
      {"a=candidate:1 1 udp 100 192.168.1.5 500 typ host generation 0", "1 host"},
      {"candidate:1 1 udp 100 192.168.1.5 500 typ host generation 0", "1 host"},
      {"  a=candidate:1 1 udp 100 192.168.1.5 500 typ host\r\n", "1 host"},
      {"a=candidate:1\t1  udp 100\t\t192.168.1.5 500 typ srflx", "1 srflx"},
      {"a=candidate:1 1 udp 100 abcd.local 500 typ host", "1 host(mdns)"},
      {"a=candidate: 1 udp 100 10.0.0.1 500 typ relay", "1 relay"},  // empty foundation
      // Too short, or not a candidate attribute.
      {"candidate:1 1 udp 1 1.2.3.4 5 typ", "none"},
      {"foo:1 1 udp 1 1.2.3.4 5 typ host", "none"},
      {"A=candidate:1 1 udp 1 1.2.3.4 5 typ host", "none"},
      {"a=end-of-candidates", "none"},
      {"", "none"},
      // Eight fields or more without a usable "typ": kind unknown.
      {"candidate:1 1 udp 1 1.2.3.4 5 raddr 0.0.0.0", "1 unknown"},
      {"candidate:1 1 udp 1 1.2.3.4 5 x typ", "1 unknown"},
      {"candidate:1 1 udp 1 x.local 5 x typ", "1 unknown(mdns)"},
      // "typ" is searched from the port's position on, first one wins.
      {"candidate:typ 1 udp 1 typ 5 typ relay", "1 relay"},
      {"candidate:1 1 udp 1 1.2.3.4 typ typ srflx", "1 typ"},
  };
  for (const Case& c : cases) {
    candidateTally t;
    t.addSignaled(c.line);
    EXPECT_EQ(t.String(), c.want) << "line \"" << c.line << "\"";
  }
}

TEST(CandidateTallyTest, AddSignaledSdpCountsCandidatesOfEveryMediaSection) {
  const std::string sdp =
      "v=0\r\n"
      "o=- 1 2 IN IP4 127.0.0.1\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "a=ice-options:trickle\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=candidate:1 1 udp 2113937151 abcd-1234.local 54400 typ host generation 0\r\n"
      "a=candidate:2 1 udp 1677729535 198.51.100.7 54400 typ srflx raddr 0.0.0.0 rport 0\r\n"
      "a=end-of-candidates\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
      "  a=candidate:3 1 tcp 1518280447 192.168.1.5 9 typ host tcptype active\r\n"
      "a=candidate:4 1 udp 100 203.0.113.9 3478\r\n"  // 7 fields: not counted
      "a=x-candidate:5 1 udp 100 203.0.113.9 3478 typ relay\r\n"
      "a=candidate:6 1 udp 100 203.0.113.9 3478 typ relay";  // no line end at all
  candidateTally t;
  t.addSignaledSDP(sdp);
  EXPECT_EQ(t.String(), "1 host, 1 host(mdns), 1 relay, 1 srflx");

  candidateTally lf;
  lf.addSignaledSDP(
      "a=candidate:1 1 udp 1 10.0.0.1 5 typ host\na=candidate:2 1 udp 1 ::1 5 typ host\n");
  EXPECT_EQ(lf.String(), "2 host");
}

// ---------------------------------------------------------------------------
// describeCandidateStats

TEST(DescribeCandidateStatsTest, WritesTypeProtocolAndAddressClass) {
  EXPECT_EQ(describeCandidateStats(nullptr), "unknown");
  struct Case {
    IceCandidateStats record;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {{"c", "local-candidate", "192.168.1.5", "udp", "host"}, "host/udp/lan-v4"},
      {{"c", "remote-candidate", "203.0.113.7", "udp", "srflx"}, "srflx/udp/public-v4"},
      {{"c", "remote-candidate", "abcd.local", "udp", "host"}, "host/udp/mdns"},
      {{"c", "local-candidate", "2001:db8::1", "tcp", "relay"}, "relay/tcp/public-v6"},
      {{"c", "remote-candidate", "", "udp", "prflx"}, "prflx/udp/hidden"},
      {{"c", "remote-candidate", "10.0.0.1", "udp", "serverreflexive"}, "unknown/udp/lan-v4"},
      {{"c", "remote-candidate", "10.0.0.1", "udp", ""}, "unknown/udp/lan-v4"},
  };
  for (const Case& c : cases) EXPECT_EQ(describeCandidateStats(&c.record), c.want);
}

// ---------------------------------------------------------------------------
// describeRoute

IceCandidateStats Local(std::string id, std::string type, std::string ip) {
  return {std::move(id), "local-candidate", std::move(ip), "udp", std::move(type)};
}
IceCandidateStats Remote(std::string id, std::string type, std::string ip) {
  return {std::move(id), "remote-candidate", std::move(ip), "udp", std::move(type)};
}

// Four candidates that give the four classes used below: L1 host/udp/lan-v4,
// L2 srflx/udp/public-v4, R1 srflx/udp/public-v4, R2 host/udp/mdns.
std::vector<IceCandidateStats> FourCandidates() {
  return {Local("L1", "host", "192.168.1.5"), Local("L2", "srflx", "203.0.113.7"),
          Remote("R1", "srflx", "198.51.100.20"), Remote("R2", "host", "abcd-1234.local")};
}

candidateTally Signaled() {
  candidateTally t;
  t.addSignaledSDP(
      "a=candidate:1 1 udp 2113937151 abcd-1234.local 50000 typ host\r\n"
      "a=candidate:2 1 udp 1677729535 198.51.100.20 50000 typ srflx raddr 0.0.0.0 rport 0\r\n");
  return t;
}

constexpr std::string_view kTallies =
    "local 1 host, 1 srflx; remote 1 host(mdns), 1 srflx; remote signaled 1 host(mdns), 1 srflx";

TEST(DescribeRouteTest, MatchesTheDocumentedExampleLine) {
  RouteStatsReport report;
  report.candidates = FourCandidates();
  report.candidatePairs = {
      // Listed out of id order on purpose: the report is a map.
      {.id = "P4", .localCandidateId = "L2", .remoteCandidateId = "R2", .state = "waiting"},
      {.id = "P1",
       .localCandidateId = "L1",
       .remoteCandidateId = "R1",
       .state = "succeeded",
       .nominated = true,
       .bytesSent = 12800,
       .bytesReceived = 49152,
       .timestamp = 1'700'000'000'300.0,
       .lastPacketReceivedTimestamp = 1'700'000'000'000.0,
       .requestsSent = 14,
       .responsesReceived = 14,
       .requestsReceived = 15},
      {.id = "P3",
       .localCandidateId = "L2",
       .remoteCandidateId = "R1",
       .state = "failed",
       .requestsSent = 9},
      {.id = "P2",
       .localCandidateId = "L1",
       .remoteCandidateId = "R2",
       .state = "succeeded",
       .bytesReceived = 1229,
       .requestsReceived = 3},
  };
  EXPECT_EQ(describeRoute(report, "L1", "R1", Signaled()),
            "selected host/udp/lan-v4 \u2192 srflx/udp/public-v4, 12.5 KB out, 48.0 KB in, "
            "last in 0.3 s ago, checks sent 14, answered 14, received 15; "
            "also host/udp/lan-v4 \u2192 host/udp/mdns succeeded, 1.2 KB in, 3 checks received; "
            "pairs 1 failed, 2 succeeded, 1 waiting; "
            "local 1 host, 1 srflx; remote 1 host(mdns), 1 srflx; "
            "remote signaled 1 host(mdns), 1 srflx");
}

struct RouteCase {
  const char* name;
  std::vector<IceCandidatePairStats> pairs;
  std::string local_id, remote_id;
  std::string want;  // the line up to the pair-state tally, which every case ends with
};

class DescribeRouteCases : public testing::TestWithParam<RouteCase> {};

TEST_P(DescribeRouteCases, DescribesTheChosenPairAndTheBusiestOthers) {
  const RouteCase& c = GetParam();
  RouteStatsReport report;
  report.candidates = FourCandidates();
  report.candidatePairs = c.pairs;
  EXPECT_EQ(describeRoute(report, c.local_id, c.remote_id, Signaled()),
            c.want + "; " + std::string(kTallies));
}

const RouteCase kRouteCases[] = {
    {.name = "SelectedByIdsEvenWhenNotNominated",
     .pairs = {{.id = "a",
                .localCandidateId = "L1",
                .remoteCandidateId = "R1",
                .state = "succeeded",
                .nominated = true},
               {.id = "b",
                .localCandidateId = "L2",
                .remoteCandidateId = "R2",
                .state = "in-progress",
                .bytesSent = 1536,
                .requestsSent = 2}},
     .local_id = "L2",
     .remote_id = "R2",
     .want = "selected srflx/udp/public-v4 \u2192 host/udp/mdns, 1.5 KB out, 0.0 KB in, "
             "checks sent 2, answered 0, received 0; pairs 1 in-progress, 1 succeeded"},
    {.name = "IdsMatchingNoPairFallBackToFirstNominatedSucceededById",
     .pairs =
         {{.id = "c",
           .localCandidateId = "L2",
           .remoteCandidateId = "R2",
           .state = "succeeded",
           .nominated = true},
          {.id = "a",
           .localCandidateId = "L1",
           .remoteCandidateId = "R2",
           .state = "failed",
           .nominated = true},
          {.id = "b",
           .localCandidateId = "L1",
           .remoteCandidateId = "R1",
           .state = "succeeded",
           .nominated = true},
          {.id = "0", .localCandidateId = "L2", .remoteCandidateId = "R1", .state = "succeeded"}},
     .local_id = "L1",
     .remote_id = "R9",
     .want = "selected host/udp/lan-v4 \u2192 srflx/udp/public-v4, 0.0 KB out, 0.0 KB in, "
             "checks sent 0, answered 0, received 0; pairs 1 failed, 3 succeeded"},
    {.name = "NoIdsFallBackToo",
     .pairs = {{.id = "z",
                .localCandidateId = "L1",
                .remoteCandidateId = "R1",
                .state = "succeeded",
                .nominated = true}},
     .want = "selected host/udp/lan-v4 \u2192 srflx/udp/public-v4, 0.0 KB out, 0.0 KB in, "
             "checks sent 0, answered 0, received 0; pairs 1 succeeded"},
    {.name = "LocalIdMatchesButRemoteDoesNot",
     .pairs =
         {{.id = "a", .localCandidateId = "L1", .remoteCandidateId = "R1", .state = "succeeded"}},
     .local_id = "L1",
     .remote_id = "",
     .want = "no selected pair; pairs 1 succeeded"},
    {.name = "NoneSelectedListsEveryPairWithTraffic",
     .pairs =
         {{.id = "a",
           .localCandidateId = "L1",
           .remoteCandidateId = "R1",
           .state = "succeeded",
           .bytesReceived = 2048,
           .requestsReceived = 4},
          {.id = "b",
           .localCandidateId = "L1",
           .remoteCandidateId = "R2",
           .state = "failed",
           .requestsReceived = 1},
          {.id = "c", .localCandidateId = "L2", .remoteCandidateId = "R2", .state = "waiting"}},
     .local_id = "L9",
     .remote_id = "R9",
     .want = "no selected pair; also host/udp/lan-v4 \u2192 srflx/udp/public-v4 succeeded, "
             "2.0 KB in, 4 checks received; host/udp/lan-v4 \u2192 host/udp/mdns failed, "
             "0.0 KB in, 1 checks received; pairs 1 failed, 1 succeeded, 1 waiting"},
    {.name = "FourOthersKeepTheThreeBusiestWithTieRules",
     .pairs = {{.id = "sel",
                .localCandidateId = "L1",
                .remoteCandidateId = "R1",
                .state = "succeeded",
                .nominated = true,
                .bytesReceived = 999999,
                .requestsReceived = 99},
               // Same bytes: more checks first; same bytes and checks: lower id first.
               {.id = "p4",
                .localCandidateId = "L2",
                .remoteCandidateId = "R2",
                .state = "succeeded",
                .bytesReceived = 512,
                .requestsReceived = 2},
               {.id = "p3",
                .localCandidateId = "L2",
                .remoteCandidateId = "R1",
                .state = "succeeded",
                .bytesReceived = 512,
                .requestsReceived = 2},
               {.id = "p2",
                .localCandidateId = "L1",
                .remoteCandidateId = "R2",
                .state = "succeeded",
                .bytesReceived = 512,
                .requestsReceived = 1},
               {.id = "p1",
                .localCandidateId = "L1",
                .remoteCandidateId = "R2",
                .state = "failed",
                .bytesReceived = 1024,
                .requestsReceived = 0},
               // Neither bytes nor checks received: never under "also".
               {.id = "p0",
                .localCandidateId = "L2",
                .remoteCandidateId = "R2",
                .state = "frozen",
                .bytesSent = 4096,
                .requestsSent = 7}},
     .want = "selected host/udp/lan-v4 \u2192 srflx/udp/public-v4, 0.0 KB out, 976.6 KB in, "
             "checks sent 0, answered 0, received 99; "
             "also host/udp/lan-v4 \u2192 host/udp/mdns failed, 1.0 KB in, 0 checks received; "
             "srflx/udp/public-v4 \u2192 srflx/udp/public-v4 succeeded, 0.5 KB in, "
             "2 checks received; "
             "srflx/udp/public-v4 \u2192 host/udp/mdns succeeded, 0.5 KB in, 2 checks received; "
             "pairs 1 failed, 1 frozen, 4 succeeded"},
    {.name = "MissingCandidateRecordReadsUnknown",
     .pairs = {{.id = "a",
                .localCandidateId = "L1",
                .remoteCandidateId = "gone",
                .state = "succeeded",
                .nominated = true},
               {.id = "b",
                .localCandidateId = "",
                .remoteCandidateId = "R1",
                .state = "in-progress",
                .requestsReceived = 1}},
     .want = "selected host/udp/lan-v4 \u2192 unknown, 0.0 KB out, 0.0 KB in, checks sent 0, "
             "answered 0, received 0; also unknown \u2192 srflx/udp/public-v4 in-progress, "
             "0.0 KB in, 1 checks received; pairs 1 in-progress, 1 succeeded"},
    {.name = "UndefinedStateCountsAsUnknown",
     .pairs = {{.id = "a", .localCandidateId = "L1", .remoteCandidateId = "R1"}},
     .want = "no selected pair; pairs 1 unknown"},
};

INSTANTIATE_TEST_SUITE_P(Route, DescribeRouteCases, testing::ValuesIn(kRouteCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DescribeRouteTest, LastPacketPartOnlyWhenReceivedNoLaterThanTheRecord) {
  struct Case {
    double timestamp, last;
    std::string_view want;  // what stands between " in" and ", checks"
  };
  const std::vector<Case> cases = {
      {1000300.0, 1000000.0, ", last in 0.3 s ago"},
      {1000000.0, 1000000.0, ", last in 0.0 s ago"},
      {5000.0, 1000.0, ", last in 4.0 s ago"},
      {1000050.0, 1000000.0, ", last in 0.1 s ago"},  // 0.05 is a little above a half in binary
      {1000000.0, 0.0, ""},
      {1000000.0, 1000001.0, ""},
      {1000000.0, -5.0, ""},
  };
  for (const Case& c : cases) {
    RouteStatsReport report;
    report.candidates = FourCandidates();
    report.candidatePairs = {{.id = "a",
                              .localCandidateId = "L1",
                              .remoteCandidateId = "R1",
                              .state = "succeeded",
                              .nominated = true,
                              .timestamp = c.timestamp,
                              .lastPacketReceivedTimestamp = c.last}};
    EXPECT_EQ(describeRoute(report, "", "", candidateTally()),
              "selected host/udp/lan-v4 \u2192 srflx/udp/public-v4, 0.0 KB out, 0.0 KB in" +
                  std::string(c.want) +
                  ", checks sent 0, answered 0, received 0; pairs 1 succeeded; "
                  "local 1 host, 1 srflx; remote 1 host(mdns), 1 srflx; remote signaled none")
        << "timestamp " << c.timestamp << " last " << c.last;
  }
}

TEST(DescribeRouteTest, NoPairsYet) {
  RouteStatsReport report;
  report.candidates = FourCandidates();
  EXPECT_EQ(describeRoute(report, "L1", "R1", candidateTally()),
            "no candidate pairs yet; remote signaled none");
  EXPECT_EQ(describeRoute(RouteStatsReport{}, "", "", Signaled()),
            "no candidate pairs yet; remote signaled 1 host(mdns), 1 srflx");
}

TEST(DescribeRouteTest, CandidatesAreTalliedByKindWithMdnsMarked) {
  RouteStatsReport report;
  report.candidates = {Local("a", "host", "10.0.0.1"),     Local("b", "host", "x.local"),
                       Local("c", "relay", "203.0.113.1"), Remote("d", "prflx", "10.0.0.9"),
                       Remote("e", "weird", "y.local"),    {"f", "", "z.local", "udp", "host"}};
  report.candidatePairs = {{.id = "p", .state = "waiting"}};
  EXPECT_EQ(describeRoute(report, "", "", candidateTally()),
            "no selected pair; pairs 1 waiting; local 1 host, 1 host(mdns), 1 relay; "
            "remote 1 host(mdns), 1 prflx, 1 unknown(mdns); remote signaled none");
}

TEST(SelectedPairCandidateIdsTest, ResolvesTheTransportsSelectedPair) {
  RouteStatsReport report;
  report.candidatePairs = {{.id = "p1", .localCandidateId = "L1", .remoteCandidateId = "R1"},
                           {.id = "p2", .localCandidateId = "L2", .remoteCandidateId = "R2"}};

  SelectedCandidateIds none = SelectedPairCandidateIds(report);
  EXPECT_EQ(none.localCandidateId, "");
  EXPECT_EQ(none.remoteCandidateId, "");

  report.transports = {{"T0", ""}, {"T1", "gone"}, {"T2", "p2"}};
  SelectedCandidateIds ids = SelectedPairCandidateIds(report);
  EXPECT_EQ(ids.localCandidateId, "L2");
  EXPECT_EQ(ids.remoteCandidateId, "R2");
}

// A relay candidate is named by the transport it relays; how this end
// reaches its TURN server comes apart, and only for the pair the line
// describes as selected.
TEST(SelectedRelayProtocolTest, OnlyALocalRelayCandidateOfTheSelectedPairHasOne) {
  RouteStatsReport report;
  report.candidates = {
      {"relayTcp", "local-candidate", "203.0.113.1", "udp", "relay", "tcp"},
      {"host", "local-candidate", "192.168.1.2", "udp", "host"},
      {"remoteRelay", "remote-candidate", "203.0.113.1", "udp", "relay", "udp"},
  };
  report.candidatePairs = {
      {.id = "a", .localCandidateId = "host", .remoteCandidateId = "remoteRelay"},
      {.id = "b",
       .localCandidateId = "relayTcp",
       .remoteCandidateId = "remoteRelay",
       .state = "succeeded",
       .nominated = true},
  };
  struct Case {
    std::string local, remote, want;
  } cases[] = {
      {"relayTcp", "remoteRelay", "tcp"},
      {"host", "remoteRelay", ""},  // the remote end's relay is not ours
      {"", "", "tcp"},              // no ids: the nominated, succeeded pair
      {"gone", "gone", "tcp"},      // ids of no pair: likewise
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SelectedRelayProtocol(report, c.local, c.remote), c.want) << c.local;
  }
  const std::string line = describeRoute(report, "relayTcp", "remoteRelay", candidateTally());
  EXPECT_TRUE(line.starts_with("selected relay/udp/public-v4 \u2192 relay/udp/public-v4,")) << line;
  report.candidatePairs[1].nominated = false;
  EXPECT_EQ(SelectedRelayProtocol(report, "", ""), "");
  EXPECT_EQ(SelectedRelayProtocol(RouteStatsReport{}, "relayTcp", "remoteRelay"), "");
}

// Labels come from the remote end's text: the tally keeps a bounded set.
TEST(CandidateTallyTest, KeepsABoundedSetOfShortLabels) {
  candidateTally t;
  for (int i = 0; i < 100; ++i) {
    std::string kind = "k";
    kind += std::to_string(i);
    t.add(kind, "");
  }
  EXPECT_EQ(t.counts().size(), candidateTally::kMaxLabels);
  t.add("k0", "");  // a label already kept still counts
  EXPECT_EQ(t.counts().at("k0"), 2);
  EXPECT_FALSE(t.counts().contains("k99"));

  candidateTally u;
  u.add(std::string(candidateTally::kMaxLabelLength + 1, 'x'), "");
  EXPECT_TRUE(u.empty());
  u.add(std::string(candidateTally::kMaxLabelLength, 'x'), "");
  u.addSignaled("candidate:1 1 udp 1 1.2.3.4 5 typ " + std::string(1 << 20, 't'));
  EXPECT_EQ(u.counts().size(), 1u);
}

}  // namespace
}  // namespace lunvo
