#include "mdns_message.h"

#include <algorithm>
#include <optional>

#include "big_endian.h"

namespace lunvo::webrtc::mdns {
namespace {

constexpr std::uint16_t kClassIn = 1;
constexpr std::uint16_t kClassMask = 0x7fff;  // the top bit is the cache-flush / QU bit
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxName = 255;  // in wire form, RFC 1035 §2.3.4

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string_view WithoutTrailingDot(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return name;
}

// The labels of a dotted name, or nothing when a label is empty or too
// long or the wire form would be too long.
std::optional<std::vector<std::string_view>> Labels(std::string_view name) {
  name = WithoutTrailingDot(name);
  std::vector<std::string_view> labels;
  std::size_t wire = 1;  // the root label
  while (true) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabel) return std::nullopt;
    wire += 1 + label.size();
    if (wire > kMaxName) return std::nullopt;
    labels.push_back(label);
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return labels;
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> m) : m_(m) {}

  std::size_t pos() const { return pos_; }
  bool Need(std::size_t n) const { return m_.size() - pos_ >= n; }
  std::uint16_t U16() {
    const std::uint16_t v = ReadBigEndian16(m_.data() + pos_);
    pos_ += 2;
    return v;
  }
  std::uint32_t U32() {
    const std::uint32_t hi = U16();
    return (hi << 16) | U16();
  }
  void Skip(std::size_t n) { pos_ += n; }
  std::span<const std::uint8_t> Bytes(std::size_t n) {
    auto s = m_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

  // A name at the current position, in canonical form; the position moves
  // past its wire form (up to and with its first compression pointer).
  // RFC 1035 §4.1.4: a pointer is two bytes with the top bits set. Each
  // pointer must lead strictly before the part of the name that holds it,
  // so a name is read in finitely many steps whatever the message says.
  Result<std::string> Name() {
    std::string out;
    std::size_t at = pos_;
    std::size_t part_start = pos_;      // where the part being read began
    std::optional<std::size_t> resume;  // the position after the first pointer
    std::size_t wire = 1;
    while (true) {
      if (at >= m_.size()) return Fail("truncated name");
      const std::uint8_t len = m_[at];
      if ((len & 0xc0) == 0xc0) {
        if (at + 1 >= m_.size()) return Fail("truncated name");
        const std::size_t target = (static_cast<std::size_t>(len & 0x3f) << 8) | m_[at + 1];
        if (target >= part_start) return Fail("name pointer does not lead back");
        if (!resume) resume = at + 2;
        at = part_start = target;
        continue;
      }
      if ((len & 0xc0) != 0) return Fail("unknown label type");
      ++at;
      if (len == 0) break;
      wire += 1 + len;
      if (wire > kMaxName) return Fail("name too long");
      if (m_.size() - at < len) return Fail("truncated name");
      if (!out.empty()) out.push_back('.');
      for (std::size_t i = 0; i < len; ++i) {
        const char c = static_cast<char>(m_[at + i]);
        // A dot inside a label would make two different names read alike.
        if (c == '.') return Fail("dot inside a label");
        out.push_back(Lower(c));
      }
      at += len;
    }
    pos_ = resume.value_or(at);
    return out;
  }

 private:
  std::span<const std::uint8_t> m_;
  std::size_t pos_ = 0;
};

void PutU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.resize(out.size() + 2);
  PutBigEndian16(out.data() + out.size() - 2, v);
}

}  // namespace

bool IsLocalName(std::string_view name) {
  const auto labels = Labels(name);
  return labels && labels->size() >= 2 && EqualsIgnoringCase(labels->back(), "local");
}

bool InLocalDomain(std::string_view name) {
  while (name.ends_with('.')) name.remove_suffix(1);
  if (name.size() < 5) return false;
  const std::string_view last = name.substr(name.size() - 5);
  return EqualsIgnoringCase(last, "local") && (name.size() == 5 || name[name.size() - 6] == '.');
}

std::string CanonicalName(std::string_view name) {
  name = WithoutTrailingDot(name);
  std::string out(name);
  for (char& c : out) c = Lower(c);
  return out;
}

Result<std::vector<std::uint8_t>> EncodeQuery(std::string_view name,
                                              std::span<const std::uint16_t> types) {
  if (!IsLocalName(name)) return Fail("not a multicast DNS name");
  if (types.empty() || types.size() > 4) return Fail("a query asks 1 to 4 questions");
  const auto labels = Labels(name);
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderSize + types.size() * (name.size() + 6));
  PutU16(out, 0);  // identifier
  PutU16(out, 0);  // flags: a standard query
  PutU16(out, static_cast<std::uint16_t>(types.size()));
  PutU16(out, 0);
  PutU16(out, 0);
  PutU16(out, 0);
  for (const std::uint16_t type : types) {
    for (const std::string_view label : *labels) {
      out.push_back(static_cast<std::uint8_t>(label.size()));
      out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
    PutU16(out, type);
    PutU16(out, kClassIn);
  }
  return out;
}

Result<std::vector<AddressRecord>> DecodeResponse(std::span<const std::uint8_t> message) {
  Reader r(message);
  if (!r.Need(kHeaderSize)) return Fail("truncated header");
  r.Skip(2);  // identifier: ignored in multicast responses, RFC 6762 §18.1
  const std::uint16_t flags = r.U16();
  if ((flags & 0x8000) == 0) return Fail("not a response");
  if (((flags >> 11) & 0xf) != 0) return Fail("non-zero opcode");
  if ((flags & 0xf) != 0) return Fail("non-zero response code");
  const std::uint16_t questions = r.U16();
  const std::uint16_t answers = r.U16();
  r.Skip(4);  // authority and additional records: not read

  // RFC 6762 §6: a multicast response has no questions, but a unicast one
  // may repeat them; they are skipped.
  for (std::uint16_t i = 0; i < questions; ++i) {
    if (auto name = r.Name(); !name) return Fail(name.error());
    if (!r.Need(4)) return Fail("truncated question");
    r.Skip(4);
  }
  std::vector<AddressRecord> records;
  for (std::uint16_t i = 0; i < answers; ++i) {
    auto name = r.Name();
    if (!name) return Fail(name.error());
    if (!r.Need(10)) return Fail("truncated record");
    const std::uint16_t type = r.U16();
    const std::uint16_t klass = r.U16();
    const std::uint32_t ttl = r.U32();
    const std::uint16_t length = r.U16();
    if (!r.Need(length)) return Fail("truncated record data");
    const auto data = r.Bytes(length);
    if (type != kTypeA && type != kTypeAAAA) continue;
    if ((klass & kClassMask) != kClassIn) continue;
    if (length != (type == kTypeA ? 4u : 16u)) return Fail("address record of the wrong length");
    if (records.size() >= kMaxAddressRecords) continue;
    AddressRecord rec;
    rec.name = std::move(*name);
    rec.type = type;
    rec.ttl = ttl;
    std::copy(data.begin(), data.end(), rec.address.begin());
    records.push_back(std::move(rec));
  }
  return records;
}

}  // namespace lunvo::webrtc::mdns
