// Route diagnostics: what kinds of ICE candidates a peer connection gathered,
// was told about and ended up using, in one log line that never shows an
// address. Every address is reduced to a class label ("lan-v4",
// "public-v6", "mdns", ...) and candidates are counted by kind.
//
// Everything here is pure: no WebRTC stack, no clock, no logging. The route
// description reads a small statistics model of its own (below) so that it
// is tested without a peer connection; the WebRTC adapter fills the model
// from the stack's statistics report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "address_class.h"

namespace lunvo::webrtc {

// The class label of a candidate address (see address_class.h).
using lunvo::addressClass;

// A count of candidates by kind ("host", "srflx", "prflx", "relay", with
// "(mdns)" appended when the address is an mDNS name), or of any other labels
// a caller counts (candidate-pair states). It has no lock: its owner guards
// it. A default-constructed tally is empty.
//
// Labels come from text the remote end chose, so a tally keeps at most
// kMaxLabels distinct labels of at most kMaxLabelLength bytes; a candidate
// whose label is longer, or new once the tally is full, is not counted.
class candidateTally {
 public:
  using Counts = std::map<std::string, std::int64_t, std::less<>>;
  static constexpr std::size_t kMaxLabels = 64;
  static constexpr std::size_t kMaxLabelLength = 64;

  // Counts one candidate: the kind, "unknown" when it is empty, with "(mdns)"
  // appended when the address is of class "mdns".
  void add(std::string_view kind, std::string_view address);
  // Counts one ICE candidate attribute line ("a=" optional) if it is one.
  void addSignaled(std::string_view line);
  // Counts every "a=candidate:" line of an SDP text, in every media section.
  void addSignaledSDP(std::string_view sdp);

  // "none" when empty; otherwise "<count> <label>" items in ascending byte
  // order of the labels, joined with ", " (e.g. "2 host(mdns), 1 srflx").
  std::string String() const;

  const Counts& counts() const { return counts_; }
  bool empty() const { return counts_.empty(); }
  friend bool operator==(const candidateTally&, const candidateTally&) = default;

 private:
  Counts counts_;
};

// Prints the same text as String().
std::ostream& operator<<(std::ostream& os, const candidateTally& tally);

// ---------------------------------------------------------------------------
// Statistics model of the route description. Members carry the names of the
// W3C statistics identifiers (webrtc-stats), so that the libwebrtc adapter
// fills it (libwebrtc_peer.cc) with one assignment per member; a member the
// stack leaves undefined reads as empty or 0. The description measures
// "last in ... ago" from the pair record's own `timestamp`, never from a
// clock, so the report is the only time source.
// ---------------------------------------------------------------------------

// A local or remote ICE candidate.
struct IceCandidateStats {
  std::string id;
  std::string type;           // "local-candidate" for ours; anything else is remote
  std::string ip;             // an IP address, an mDNS name, or "" when hidden
  std::string protocol;       // "udp", "tcp"; for a relay candidate the relayed transport
  std::string candidateType;  // "host", "srflx", "prflx", "relay"; others read "unknown"
  // Local relay candidates only: how this end reaches its TURN server
  // ("udp", "tcp", "tls"); "" otherwise.
  std::string relayProtocol;
};

// A candidate pair and the traffic and connectivity checks it saw.
struct IceCandidatePairStats {
  std::string id;
  std::string localCandidateId;
  std::string remoteCandidateId;
  std::string state;  // "waiting", "in-progress", "succeeded", "failed", ...
  bool nominated = false;
  std::uint64_t bytesSent = 0;
  std::uint64_t bytesReceived = 0;
  double timestamp = 0;                    // ms, the time the record describes
  double lastPacketReceivedTimestamp = 0;  // ms; 0 when nothing was received or unknown
  std::uint64_t requestsSent = 0;
  std::uint64_t responsesReceived = 0;
  std::uint64_t requestsReceived = 0;
};

// The transport's view of which pair ICE selected.
struct IceTransportStats {
  std::string id;
  std::string selectedCandidatePairId;  // "" when none is selected
};

// The records of one statistics report that the description reads, in any
// order.
struct RouteStatsReport {
  std::vector<IceCandidateStats> candidates;
  std::vector<IceCandidatePairStats> candidatePairs;
  std::vector<IceTransportStats> transports;
};

struct SelectedCandidateIds {
  std::string localCandidateId;
  std::string remoteCandidateId;
};

// The candidate ids of the pair the first transport names as selected, or
// two empty ids when no transport names a pair present in the report.
SelectedCandidateIds SelectedPairCandidateIds(const RouteStatsReport& report);

// "<candidate type>/<protocol>/<address class>" (e.g. "host/udp/lan-v4"),
// or "unknown" for no record.
std::string describeCandidateStats(const IceCandidateStats* record);

// How this end reaches the TURN server of the selected pair (the pair
// describeRoute describes as selected): the local candidate's
// relayProtocol when it is a relay candidate, else "". Kept out of the
// route text, which names a relay candidate by the transport it relays.
std::string SelectedRelayProtocol(const RouteStatsReport& report, std::string_view selectedLocalId,
                                  std::string_view selectedRemoteId);

// The one-line description of the route: the selected pair (the pair with
// the given candidate ids, else the first nominated "succeeded" pair by id)
// with its traffic and checks, up to three other pairs that saw traffic,
// the count of pair states, and the tallies of local, remote and signalled
// candidates. Either id may be empty.
std::string describeRoute(const RouteStatsReport& report, std::string_view selectedLocalId,
                          std::string_view selectedRemoteId, const candidateTally& signaled);

}  // namespace lunvo::webrtc
