#include "route_diagnostics.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <span>
#include <unordered_map>

namespace lunvo::webrtc {
namespace {

// SDP is ASCII (RFC 8866); white space inside it is ASCII white space.
bool IsSdpSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSdpSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSdpSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSdpSpace(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !IsSdpSpace(s[i])) ++i;
    if (i > start) fields.push_back(s.substr(start, i - start));
  }
  return fields;
}

constexpr std::string_view kCandidatePrefix = "candidate:";

// The candidate type as the description writes it.
std::string_view CandidateTypeText(std::string_view type) {
  if (type == "host" || type == "srflx" || type == "prflx" || type == "relay") return type;
  return "unknown";
}

// Appends `value` with one decimal place, as printf's "%.1f" would write it
// in the C locale. Large enough for every finite double.
void AppendFixed1(std::string& out, double value) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
  if (ec == std::errc()) out.append(buf, end);
}

void AppendKB(std::string& out, std::uint64_t bytes) {
  AppendFixed1(out, static_cast<double>(bytes) / 1024.0);
  out += " KB";
}

using CandidateIndex = std::unordered_map<std::string_view, const IceCandidateStats*>;

const IceCandidateStats* Find(const CandidateIndex& index, std::string_view id) {
  auto it = index.find(id);
  return it == index.end() ? nullptr : it->second;
}

// "<local> → <remote>" (U+2192 between single spaces).
void AppendRouteText(std::string& out, const CandidateIndex& index,
                     const IceCandidatePairStats& pair) {
  out += describeCandidateStats(Find(index, pair.localCandidateId));
  out += " \u2192 ";
  out += describeCandidateStats(Find(index, pair.remoteCandidateId));
}

const IceCandidatePairStats* ChooseSelected(std::span<const IceCandidatePairStats* const> pairs,
                                            std::string_view local_id, std::string_view remote_id) {
  if (!local_id.empty()) {
    for (const IceCandidatePairStats* p : pairs) {
      if (p->localCandidateId == local_id && p->remoteCandidateId == remote_id) return p;
    }
  }
  // The stack did not say (or named a pair the report does not hold): the
  // first pair ICE nominated and that completed its checks.
  for (const IceCandidatePairStats* p : pairs) {
    if (p->nominated && p->state == "succeeded") return p;
  }
  return nullptr;
}

// The report's pairs in byte order of their ids; stable so that equal ids
// keep the report's order.
std::vector<const IceCandidatePairStats*> SortedPairs(const RouteStatsReport& report) {
  std::vector<const IceCandidatePairStats*> pairs;
  pairs.reserve(report.candidatePairs.size());
  for (const IceCandidatePairStats& p : report.candidatePairs) pairs.push_back(&p);
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto* a, const auto* b) { return a->id < b->id; });
  return pairs;
}

std::string SelectedPart(const CandidateIndex& index, const IceCandidatePairStats* p) {
  if (p == nullptr) return "no selected pair";
  std::string out = "selected ";
  AppendRouteText(out, index, *p);
  out += ", ";
  AppendKB(out, p->bytesSent);
  out += " out, ";
  AppendKB(out, p->bytesReceived);
  out += " in";
  if (p->lastPacketReceivedTimestamp > 0 && p->lastPacketReceivedTimestamp <= p->timestamp) {
    out += ", last in ";
    AppendFixed1(out, (p->timestamp - p->lastPacketReceivedTimestamp) / 1000.0);
    out += " s ago";
  }
  out += ", checks sent " + std::to_string(p->requestsSent) + ", answered " +
         std::to_string(p->responsesReceived) + ", received " + std::to_string(p->requestsReceived);
  return out;
}

// Up to three other pairs that received something, busiest first; empty
// when there are none.
std::string OtherPairsPart(const CandidateIndex& index,
                           std::span<const IceCandidatePairStats* const> pairs,
                           const IceCandidatePairStats* selected) {
  std::vector<const IceCandidatePairStats*> others;
  for (const IceCandidatePairStats* p : pairs) {
    if (p != selected && (p->bytesReceived != 0 || p->requestsReceived != 0)) others.push_back(p);
  }
  if (others.empty()) return {};
  // Stable, so full ties keep the id order the pairs came in.
  std::stable_sort(others.begin(), others.end(), [](const auto* a, const auto* b) {
    if (a->bytesReceived != b->bytesReceived) return a->bytesReceived > b->bytesReceived;
    return a->requestsReceived > b->requestsReceived;
  });
  if (others.size() > 3) others.resize(3);
  std::string out = "also ";
  for (std::size_t i = 0; i < others.size(); ++i) {
    const IceCandidatePairStats& p = *others[i];
    if (i > 0) out += "; ";
    AppendRouteText(out, index, p);
    out += ' ';
    out += p.state;
    out += ", ";
    AppendKB(out, p.bytesReceived);
    out += " in, " + std::to_string(p.requestsReceived) + " checks received";
  }
  return out;
}

}  // namespace

void candidateTally::add(std::string_view kind, std::string_view address) {
  if (kind.size() > kMaxLabelLength) return;
  std::string label(kind.empty() ? std::string_view("unknown") : kind);
  if (addressClass(address) == "mdns") label += "(mdns)";
  if (label.size() > kMaxLabelLength) return;
  if (auto it = counts_.find(label); it != counts_.end()) {
    ++it->second;
  } else if (counts_.size() < kMaxLabels) {
    counts_.emplace(std::move(label), 1);
  }
}

void candidateTally::addSignaled(std::string_view line) {
  // RFC 8839 section 5.1: candidate:<foundation> <component> <transport>
  // <priority> <connection-address> <port> typ <type> *(<name> <value>)
  std::string_view text = TrimSpace(line);
  if (text.starts_with("a=")) text.remove_prefix(2);
  std::vector<std::string_view> fields = SplitFields(text);
  if (fields.size() < 8 || !fields[0].starts_with(kCandidatePrefix)) return;
  std::string_view kind;
  // "typ" is searched from the port's position on, so a foundation or an
  // address that happens to read "typ" is not taken for it.
  for (std::size_t i = 5; i + 1 < fields.size(); ++i) {
    if (fields[i] == "typ") {
      kind = fields[i + 1];
      break;
    }
  }
  add(kind, fields[4]);
}

void candidateTally::addSignaledSDP(std::string_view sdp) {
  while (!sdp.empty()) {
    std::size_t end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    sdp = end == std::string_view::npos ? std::string_view() : sdp.substr(end + 1);
    // Lines of every media section count; "a=end-of-candidates" (RFC 8840)
    // and everything else is skipped.
    if (TrimSpace(line).starts_with("a=candidate:")) addSignaled(line);
  }
}

std::string candidateTally::String() const {
  if (counts_.empty()) return "none";
  // std::map orders std::string keys by char_traits<char>::compare, which
  // compares as unsigned char: ascending byte order.
  std::string out;
  for (const auto& [label, count] : counts_) {
    if (!out.empty()) out += ", ";
    out += std::to_string(count);
    out += ' ';
    out += label;
  }
  return out;
}

std::ostream& operator<<(std::ostream& os, const candidateTally& tally) {
  return os << tally.String();
}

SelectedCandidateIds SelectedPairCandidateIds(const RouteStatsReport& report) {
  for (const IceTransportStats& t : report.transports) {
    if (t.selectedCandidatePairId.empty()) continue;
    for (const IceCandidatePairStats& p : report.candidatePairs) {
      if (p.id == t.selectedCandidatePairId) return {p.localCandidateId, p.remoteCandidateId};
    }
  }
  return {};
}

std::string describeCandidateStats(const IceCandidateStats* record) {
  if (record == nullptr) return "unknown";
  std::string out(CandidateTypeText(record->candidateType));
  out += '/';
  out += record->protocol;
  out += '/';
  out += addressClass(record->ip);
  return out;
}

std::string SelectedRelayProtocol(const RouteStatsReport& report, std::string_view selectedLocalId,
                                  std::string_view selectedRemoteId) {
  const std::vector<const IceCandidatePairStats*> pairs = SortedPairs(report);
  const IceCandidatePairStats* selected = ChooseSelected(pairs, selectedLocalId, selectedRemoteId);
  if (selected == nullptr) return {};
  for (const IceCandidateStats& c : report.candidates) {
    if (c.id == selected->localCandidateId) {
      return c.candidateType == "relay" ? c.relayProtocol : std::string();
    }
  }
  return {};
}

std::string describeRoute(const RouteStatsReport& report, std::string_view selectedLocalId,
                          std::string_view selectedRemoteId, const candidateTally& signaled) {
  CandidateIndex index;
  candidateTally local;
  candidateTally remote;
  for (const IceCandidateStats& c : report.candidates) {
    index.emplace(c.id, &c);  // a report holds each id once; the first one wins otherwise
    (c.type == "local-candidate" ? local : remote).add(CandidateTypeText(c.candidateType), c.ip);
  }
  if (report.candidatePairs.empty()) {
    return "no candidate pairs yet; remote signaled " + signaled.String();
  }

  const std::vector<const IceCandidatePairStats*> pairs = SortedPairs(report);
  const IceCandidatePairStats* selected = ChooseSelected(pairs, selectedLocalId, selectedRemoteId);
  std::string out = SelectedPart(index, selected);
  if (std::string also = OtherPairsPart(index, pairs, selected); !also.empty()) {
    out += "; ";
    out += also;
  }
  candidateTally states;
  for (const IceCandidatePairStats* p : pairs) {
    // Counted like a candidate kind without an address: a state the stack
    // left undefined reads "unknown".
    states.add(p->state, "");
  }
  out += "; pairs " + states.String();
  out += "; local " + local.String() + "; remote " + remote.String() + "; remote signaled " +
         signaled.String();
  return out;
}

}  // namespace lunvo::webrtc
