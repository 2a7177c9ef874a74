#include "h3_wire.h"

#include <algorithm>

namespace lunvo::webtransport::h3 {

std::size_t VarintLength(std::uint64_t v) {
  if (v < 64) return 1;
  if (v < 16384) return 2;
  if (v < 1073741824) return 4;
  return 8;
}

void AppendVarint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  const std::size_t n = VarintLength(v);
  const std::uint8_t prefix = n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xc0;
  for (std::size_t i = 0; i < n; ++i) {
    auto byte = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
    out.push_back(i == 0 ? static_cast<std::uint8_t>(byte | prefix) : byte);
  }
}

std::optional<Varint> ReadVarint(std::span<const std::uint8_t> in) {
  if (in.empty()) return std::nullopt;
  const std::size_t n = std::size_t{1} << (in[0] >> 6);
  if (in.size() < n) return std::nullopt;
  std::uint64_t v = in[0] & 0x3f;
  for (std::size_t i = 1; i < n; ++i) v = (v << 8) | in[i];
  return Varint{v, n};
}

namespace {
constexpr std::uint64_t kWtErrorFirst = 0x52e4a40fa8db;
constexpr std::uint64_t kWtErrorLast = 0x52e5ac983162;
}  // namespace

std::uint64_t WebTransportToHttp3Error(std::uint32_t code) {
  return kWtErrorFirst + code + code / 0x1e;
}

std::optional<std::uint32_t> Http3ToWebTransportError(std::uint64_t code) {
  if (code < kWtErrorFirst || code > kWtErrorLast) return std::nullopt;
  if ((code - 0x21) % 0x1f == 0) return std::nullopt;  // GREASE code point
  const std::uint64_t shifted = code - kWtErrorFirst;
  return static_cast<std::uint32_t>(shifted - shifted / 0x1f);
}

std::string_view DraftName(WebTransportDraft draft) {
  return draft == WebTransportDraft::kDraft07 ? "draft-07" : "draft-02";
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> WebTransportSettings(
    WebTransportDrafts drafts, std::uint64_t max_sessions) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out{{kSettingH3Datagram, 1}};
  if (drafts.draft02) out.emplace_back(kSettingWebTransportDraft02, 1);
  if (drafts.draft07) out.emplace_back(kSettingWebTransportMaxSessionsDraft07, max_sessions);
  return out;
}

WebTransportDrafts AnnouncedDrafts(
    std::span<const std::pair<std::uint64_t, std::uint64_t>> settings) {
  WebTransportDrafts drafts;
  for (const auto& [id, value] : settings) {
    if (id == kSettingWebTransportDraft02) drafts.draft02 = value >= 1;
    if (id == kSettingWebTransportMaxSessionsDraft07) drafts.draft07 = value > 0;
  }
  return drafts;
}

std::optional<WebTransportDraft> ChooseDraft(WebTransportDrafts ours, WebTransportDrafts theirs) {
  if (ours.draft07 && theirs.draft07) return WebTransportDraft::kDraft07;
  if (ours.draft02 && theirs.draft02) return WebTransportDraft::kDraft02;
  return std::nullopt;
}

void AppendFrameHeader(std::vector<std::uint8_t>& out, std::uint64_t type, std::uint64_t length) {
  AppendVarint(out, type);
  AppendVarint(out, length);
}

namespace {

// Gathers a varint byte by byte across calls. Returns the value once
// complete; consumed counts the bytes taken from in.
std::optional<std::uint64_t> GatherVarint(std::vector<std::uint8_t>& partial,
                                          std::span<const std::uint8_t> in, std::size_t& consumed) {
  while (consumed < in.size()) {
    partial.push_back(in[consumed++]);
    if (auto v = ReadVarint(partial)) {
      partial.clear();
      return v->value;
    }
  }
  return std::nullopt;
}

}  // namespace

TlvParser::Output TlvParser::Next(std::span<const std::uint8_t> in) {
  Output out;
  std::size_t& used = out.consumed;
  while (used < in.size() || (state_ == State::kGather && remaining_ == 0)) {
    switch (state_) {
      case State::kType: {
        auto v = GatherVarint(header_, in, used);
        if (!v) return out;
        type_ = *v;
        state_ = State::kLength;
        break;
      }
      case State::kLength: {
        auto v = GatherVarint(header_, in, used);
        if (!v) return out;
        remaining_ = *v;
        switch (classify_(type_)) {
          case Treatment::kGather:
            if (remaining_ > max_gathered_) {
              out.kind = Kind::kTooLarge;
              out.type = type_;
              return out;
            }
            payload_.clear();
            payload_.reserve(remaining_);
            state_ = State::kGather;
            break;
          case Treatment::kStream:
            state_ = remaining_ == 0 ? State::kType : State::kStream;
            break;
          case Treatment::kSkip:
            state_ = remaining_ == 0 ? State::kType : State::kSkip;
            break;
        }
        break;
      }
      case State::kGather: {
        const auto take = std::min<std::uint64_t>(remaining_, in.size() - used);
        payload_.insert(payload_.end(), in.begin() + used, in.begin() + used + take);
        used += take;
        remaining_ -= take;
        if (remaining_ > 0) return out;
        state_ = State::kType;
        out.kind = Kind::kWhole;
        out.type = type_;
        out.payload = payload_;
        return out;
      }
      case State::kSkip: {
        const auto take = std::min<std::uint64_t>(remaining_, in.size() - used);
        used += take;
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::kType;
        break;
      }
      case State::kStream: {
        const auto take = std::min<std::uint64_t>(remaining_, in.size() - used);
        out.kind = Kind::kPiece;
        out.type = type_;
        out.payload = in.subspan(used, take);
        used += take;
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::kType;
        return out;
      }
    }
  }
  return out;
}

TlvParser::Treatment FrameParser::Classify(std::uint64_t type) {
  switch (type) {
    case kFrameData:
      return TlvParser::Treatment::kStream;
    case kFrameHeaders:
    case kFrameSettings:
    case kFrameGoaway:
    case kFrameCancelPush:
    case kFrameMaxPushId:
    case kFramePushPromise:
      return TlvParser::Treatment::kGather;
    default:
      return TlvParser::Treatment::kSkip;
  }
}

FrameParser::Output FrameParser::Next(std::span<const std::uint8_t> in) {
  const TlvParser::Output o = tlv_.Next(in);
  Kind kind = Kind::kNeedMore;
  switch (o.kind) {
    case TlvParser::Kind::kNeedMore:
      kind = Kind::kNeedMore;
      break;
    case TlvParser::Kind::kWhole:
      kind = Kind::kFrame;
      break;
    case TlvParser::Kind::kPiece:
      kind = Kind::kData;
      break;
    case TlvParser::Kind::kTooLarge:
      kind = Kind::kTooLarge;
      break;
  }
  return {kind, o.type, o.payload, o.consumed};
}

std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> ParseSettings(
    std::span<const std::uint8_t> payload) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> settings;
  while (!payload.empty()) {
    auto id = ReadVarint(payload);
    if (!id) return std::nullopt;
    payload = payload.subspan(id->length);
    auto value = ReadVarint(payload);
    if (!value) return std::nullopt;
    payload = payload.subspan(value->length);
    // RFC 9114 §7.2.4.1: HTTP/2's settings 0x02 to 0x05 are an error.
    if (id->value >= 0x02 && id->value <= 0x05) return std::nullopt;
    for (const auto& [seen, unused] : settings) {
      if (seen == id->value) return std::nullopt;  // §7.2.4: no repeats
    }
    settings.emplace_back(id->value, value->value);
  }
  return settings;
}

std::optional<Preamble> ParsePreamble(std::span<const std::uint8_t> in, bool bidirectional) {
  auto type = ReadVarint(in);
  if (!type) return std::nullopt;
  Preamble p;
  if (bidirectional) {
    if (type->value != kFrameWebTransportStream) {
      p.kind = StreamKind::kRequest;
      return p;
    }
  } else if (type->value != kStreamWebTransport) {
    p.length = type->length;
    switch (type->value) {
      case kStreamControl:
        p.kind = StreamKind::kControl;
        break;
      case kStreamPush:
        p.kind = StreamKind::kPush;
        break;
      case kStreamQpackEncoder:
        p.kind = StreamKind::kQpackEncoder;
        break;
      case kStreamQpackDecoder:
        p.kind = StreamKind::kQpackDecoder;
        break;
      default:
        p.kind = StreamKind::kUnknown;
        break;
    }
    return p;
  }
  auto session = ReadVarint(in.subspan(type->length));
  if (!session) return std::nullopt;
  p.kind = StreamKind::kWebTransport;
  p.session_id = session->value;
  p.length = type->length + session->length;
  return p;
}

void AppendWebTransportPreamble(std::vector<std::uint8_t>& out, bool bidirectional,
                                std::uint64_t session_id) {
  AppendVarint(out, bidirectional ? kFrameWebTransportStream : kStreamWebTransport);
  AppendVarint(out, session_id);
}

// Only the close and drain capsules are gathered; a close carries a 32-bit
// code and a reason of at most kMaxCloseReason bytes.
CapsuleParser::CapsuleParser() : tlv_(4 + kMaxCloseReason, &Classify) {}

TlvParser::Treatment CapsuleParser::Classify(std::uint64_t type) {
  return type == kCapsuleCloseSession || type == kCapsuleDrainSession
             ? TlvParser::Treatment::kGather
             : TlvParser::Treatment::kSkip;
}

CapsuleParser::Output CapsuleParser::Next(std::span<const std::uint8_t> in) {
  const TlvParser::Output o = tlv_.Next(in);
  Kind kind = Kind::kNeedMore;
  if (o.kind == TlvParser::Kind::kWhole) kind = Kind::kCapsule;
  if (o.kind == TlvParser::Kind::kTooLarge) kind = Kind::kTooLarge;
  return {kind, o.type, o.payload, o.consumed};
}

std::optional<SessionClose> ParseCloseCapsule(std::span<const std::uint8_t> payload) {
  if (payload.size() < 4 || payload.size() > 4 + kMaxCloseReason) return std::nullopt;
  SessionClose close;
  close.code = (std::uint32_t{payload[0]} << 24) | (std::uint32_t{payload[1]} << 16) |
               (std::uint32_t{payload[2]} << 8) | std::uint32_t{payload[3]};
  close.reason.assign(payload.begin() + 4, payload.end());
  return close;
}

std::vector<std::uint8_t> EncodeCloseCapsule(std::uint32_t code, std::string_view reason) {
  if (reason.size() > kMaxCloseReason) {
    std::size_t cut = kMaxCloseReason;
    // Back up over continuation bytes so no UTF-8 sequence is split.
    while (cut > 0 && (static_cast<std::uint8_t>(reason[cut]) & 0xc0) == 0x80) --cut;
    reason = reason.substr(0, cut);
  }
  std::vector<std::uint8_t> out;
  AppendVarint(out, kCapsuleCloseSession);
  AppendVarint(out, 4 + reason.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(code >> shift));
  out.insert(out.end(), reason.begin(), reason.end());
  return out;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 &&
               HexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    if (PercentDecode(key) != name) continue;
    return eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1));
  }
  return {};
}

}  // namespace lunvo::webtransport::h3
