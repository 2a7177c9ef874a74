#include "library_log.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <functional>
#include <utility>

#include "route_diagnostics.h"

namespace lunvo::webrtc {
namespace {

// The scanner runs on the stack's network thread for every line it logs,
// so it is a plain left-to-right pass with no allocation until an address
// is found. It finds what these patterns find, tried in this order at each
// position, the first that matches winning (as a regular-expression search
// would):
//   IPv4      \b D.D.D.(D|x)\b              D: 1 to 3 digits; x: a hidden part
//   IPv6 (a)  T? (::?T){3,7} (::)?          T: 1 to 4 hex digits, or x
//   IPv6 (b)  T? :: T? (:T)*
// Form (a) needs three colons at least, so tags like "0:1:0" are left
// alone; a match without any hex digit ("::") is not an address. An IPv6
// match whose last part is 1 to 3 decimal digits that go on as a dotted
// quad (".D.D.D" or ".D.D.x", then a word boundary) takes the quad in too:
// the IPv4 forms inside IPv6 (::ffff:198.51.100.9, ::198.51.100.9) are
// one address, never an IPv6 class followed by the rest of the IPv4.
constexpr std::size_t kNoMatch = std::string_view::npos;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsWord(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

std::size_t DigitsAt(std::string_view s, std::size_t p) {
  std::size_t n = 0;
  while (p + n < s.size() && IsDigit(s[p + n])) ++n;
  return n;
}

std::size_t MatchV4(std::string_view s, std::size_t i) {
  if (i > 0 && IsWord(s[i - 1])) return kNoMatch;
  std::size_t p = i;
  for (int group = 0; group < 3; ++group) {
    const std::size_t n = DigitsAt(s, p);
    if (n < 1 || n > 3 || p + n >= s.size() || s[p + n] != '.') return kNoMatch;
    p += n + 1;
  }
  const std::size_t n = DigitsAt(s, p);
  std::size_t end = kNoMatch;
  if (n >= 1 && n <= 3) {
    end = p + n;
  } else if (n == 0 && p < s.size() && s[p] == 'x') {
    end = p + 1;
  }
  if (end == kNoMatch || (end < s.size() && IsWord(s[end]))) return kNoMatch;
  return end;
}

// The ends of T at p, in the order a search tries them: the longest run of
// hex digits first, then shorter ones, then a hidden part "x".
struct Ends {
  std::array<std::size_t, 5> at{};
  std::size_t count = 0;
};
Ends TEnds(std::string_view s, std::size_t p) {
  Ends e;
  std::size_t n = 0;
  while (n < 4 && p + n < s.size() && IsHex(s[p + n])) ++n;
  for (std::size_t k = n; k >= 1; --k) e.at[e.count++] = p + k;
  if (n == 0 && p < s.size() && s[p] == 'x') e.at[e.count++] = p + 1;
  return e;
}

// Form (a). A match spans at most 4 + 7 * 6 + 2 characters; the failures
// already met are remembered by position and repetition, so no line can
// make the search take long.
class FormA {
 public:
  FormA(std::string_view s, std::size_t i) : s_(s), i_(i) {}

  std::size_t Match() {
    const Ends first = TEnds(s_, i_);
    for (std::size_t k = 0; k < first.count; ++k) {
      if (std::size_t end = Reps(first.at[k], 0); end != kNoMatch) return end;
    }
    return Reps(i_, 0);  // without the leading T
  }

 private:
  static constexpr std::size_t kSpan = 4 + 7 * 6 + 2;

  std::size_t Reps(std::size_t p, int count) {
    std::uint8_t& failed = failed_[p - i_];
    const auto bit = static_cast<std::uint8_t>(1u << count);
    if (failed & bit) return kNoMatch;
    if (count < 7 && p < s_.size() && s_[p] == ':') {
      // "::?" tries two colons before one.
      for (std::size_t colons : {std::size_t{2}, std::size_t{1}}) {
        if (colons == 2 && (p + 1 >= s_.size() || s_[p + 1] != ':')) continue;
        const Ends next = TEnds(s_, p + colons);
        for (std::size_t k = 0; k < next.count; ++k) {
          if (std::size_t end = Reps(next.at[k], count + 1); end != kNoMatch) return end;
        }
      }
    }
    if (count >= 3) {
      const bool tail = p + 1 < s_.size() && s_[p] == ':' && s_[p + 1] == ':';
      return tail ? p + 2 : p;
    }
    failed |= bit;
    return kNoMatch;
  }

  std::string_view s_;
  std::size_t i_;
  std::array<std::uint8_t, kSpan + 1> failed_{};  // a bit per repetition count
};

// Form (b): nothing follows its last part, so each choice is the first
// that fits.
std::size_t MatchFormB(std::string_view s, std::size_t i) {
  Ends first = TEnds(s, i);
  first.at[first.count++] = i;  // without the leading T
  for (std::size_t k = 0; k < first.count; ++k) {
    std::size_t p = first.at[k];
    if (p + 1 >= s.size() || s[p] != ':' || s[p + 1] != ':') continue;
    p += 2;
    if (const Ends t = TEnds(s, p); t.count > 0) p = t.at[0];
    while (p < s.size() && s[p] == ':') {
      const Ends t = TEnds(s, p + 1);
      if (t.count == 0) break;
      p = t.at[0];
    }
    return p;
  }
  return kNoMatch;
}

// The end of the dotted quad that an IPv6 match ending at `end` goes on
// into, or `end` itself.
std::size_t WithDottedTail(std::string_view s, std::size_t start, std::size_t end) {
  std::size_t digits = 0;
  while (digits < end - start && IsDigit(s[end - 1 - digits])) ++digits;
  if (digits < 1 || digits > 3 || digits == end - start || s[end - 1 - digits] != ':') return end;
  // The last part and what follows it must read as an IPv4 address.
  const std::size_t quad = MatchV4(s, end - digits);
  return quad == kNoMatch ? end : quad;
}

std::size_t MatchAddress(std::string_view s, std::size_t i) {
  if (std::size_t end = MatchV4(s, i); end != kNoMatch) return end;
  // Both IPv6 forms have a colon within the first five characters.
  bool colon = false;
  for (std::size_t k = i; k < s.size() && k < i + 5; ++k) colon = colon || s[k] == ':';
  if (!colon) return kNoMatch;
  std::size_t end = FormA(s, i).Match();
  if (end == kNoMatch) end = MatchFormB(s, i);
  return end == kNoMatch ? end : WithDottedTail(s, i, end);
}

// An IPv4 address written inside IPv6 (mapped ::ffff:a.b.c.d, or the old
// compatible ::a.b.c.d) is the IPv4 address it carries.
std::string CarriedIpv4(const std::string& address) {
  const std::size_t dot = address.find('.');
  if (dot == std::string::npos) return {};
  in6_addr a{};
  if (::inet_pton(AF_INET6, address.c_str(), &a) != 1) return {};
  const std::uint8_t* b = a.s6_addr;
  for (int k = 0; k < 10; ++k) {
    if (b[k] != 0) return {};
  }
  if (!((b[10] == 0 && b[11] == 0) || (b[10] == 0xff && b[11] == 0xff))) return {};
  return address.substr(address.rfind(':') + 1);
}

std::string ClassOf(std::string_view match) {
  // A hidden part still leaves the class readable from the rest.
  std::string address(match);
  for (char& c : address) {
    if (c == 'x') c = '0';
  }
  const std::string carried = CarriedIpv4(address);
  const std::string_view label = addressClass(carried.empty() ? address : carried);
  std::string out;
  out.reserve(label.size() + 2);
  out.push_back('<');
  out.append(label);
  out.push_back('>');
  return out;
}

bool CanStartAddress(char c) { return IsHex(c) || c == 'x' || c == ':'; }

bool IsNameChar(char c) { return IsWord(c) || c == '-' || c == '.'; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The end of ".local" (with one trailing dot) at `dot` when it ends a name
// there, else kNoMatch.
std::size_t LocalSuffixEnd(std::string_view s, std::size_t dot) {
  constexpr std::string_view kLocal = "local";
  if (s.size() - dot < 1 + kLocal.size()) return kNoMatch;
  for (std::size_t k = 0; k < kLocal.size(); ++k) {
    if (Lower(s[dot + 1 + k]) != kLocal[k]) return kNoMatch;
  }
  std::size_t end = dot + 1 + kLocal.size();
  if (end < s.size() && s[end] == '.') ++end;
  if (end < s.size() && IsNameChar(s[end])) return kNoMatch;  // "x.localhost", "x.local.com"
  return end;
}

// Replaces every multicast DNS name ("<labels>.local") by "<mdns>". The
// stack writes a remote candidate's name where it would write its address
// (a candidate or connection described in a warning).
std::string ScrubNames(std::string_view line) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 1; i < line.size(); ++i) {
    if (line[i] != '.' || line[i - 1] == '.' || !IsNameChar(line[i - 1])) continue;
    const std::size_t end = LocalSuffixEnd(line, i);
    if (end == kNoMatch) continue;
    std::size_t start = i;
    while (start > copied && IsNameChar(line[start - 1])) --start;
    out.append(line.substr(copied, start - copied));
    out += "<mdns>";
    copied = end;
    i = end;
  }
  if (copied == 0) return std::string(line);
  out.append(line.substr(copied));
  return out;
}

std::string ScrubAddressesOnly(std::string_view line) {
  std::string out;
  std::size_t copied = 0;  // line[0, copied) is in out
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t end = CanStartAddress(line[i]) ? MatchAddress(line, i) : kNoMatch;
    if (end == kNoMatch) {
      ++i;
      continue;
    }
    const std::string_view found = line.substr(i, end - i);
    // Plain "::" or tags without any hex digit are not addresses.
    bool hex = false;
    for (char c : found) hex = hex || IsHex(c);
    if (hex) {
      if (out.empty()) out.reserve(line.size());
      out.append(line.substr(copied, i - copied));
      out += ClassOf(found);
      copied = end;
    }
    i = end;
  }
  if (copied == 0) return std::string(line);
  out.append(line.substr(copied));
  return out;
}

}  // namespace

std::string ScrubAddresses(std::string_view line) {
  return ScrubAddressesOnly(ScrubNames(line));
}

std::string_view LibraryLineLimiter::Location(std::string_view line) {
  if (!line.starts_with('(')) return {};
  const std::size_t end = line.find(')');
  return end == std::string_view::npos ? std::string_view() : line.substr(0, end + 1);
}

LibraryLineLimiter::Verdict LibraryLineLimiter::Admit(std::string_view line,
                                                      Clock::time_point now) {
  const std::size_t slot = std::hash<std::string_view>{}(Location(line)) % kSlots;
  std::lock_guard lock(mu_);
  Slot& s = slots_[slot];
  if (now - s.window >= std::chrono::seconds(1)) {
    s.window = now;
    s.passed = 0;
  }
  if (s.passed >= kPerSecond) {
    ++s.held_back;
    return {false, 0};
  }
  ++s.passed;
  return {true, std::exchange(s.held_back, 0)};
}

}  // namespace lunvo::webrtc
