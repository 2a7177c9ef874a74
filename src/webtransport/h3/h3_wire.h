// HTTP/3 and WebTransport (draft-02 and draft-07) wire formats: QUIC
// variable-length integers, frames, SETTINGS and the choice of draft they
// make, stream preambles, capsules and the mapping of WebTransport error
// codes. Pure byte work with no QUIC library behind it, so every parser here
// can be fuzzed on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lunvo::webtransport::h3 {

// RFC 9000 §16: the largest value a variable-length integer holds.
inline constexpr std::uint64_t kMaxVarint = (std::uint64_t{1} << 62) - 1;

// HTTP/3 frame types (RFC 9114 §7.2) and the WebTransport bidirectional
// stream signal, which takes the place of a frame type (draft-02 §4.2).
inline constexpr std::uint64_t kFrameData = 0x00;
inline constexpr std::uint64_t kFrameHeaders = 0x01;
inline constexpr std::uint64_t kFrameCancelPush = 0x03;
inline constexpr std::uint64_t kFrameSettings = 0x04;
inline constexpr std::uint64_t kFramePushPromise = 0x05;
inline constexpr std::uint64_t kFrameGoaway = 0x07;
inline constexpr std::uint64_t kFrameMaxPushId = 0x0d;
inline constexpr std::uint64_t kFrameWebTransportStream = 0x41;

// Unidirectional stream types (RFC 9114 §6.2, RFC 9204 §4.2, draft-02 §4.1;
// draft-07 §4.1 keeps 0x54).
inline constexpr std::uint64_t kStreamControl = 0x00;
inline constexpr std::uint64_t kStreamPush = 0x01;
inline constexpr std::uint64_t kStreamQpackEncoder = 0x02;
inline constexpr std::uint64_t kStreamQpackDecoder = 0x03;
inline constexpr std::uint64_t kStreamWebTransport = 0x54;

// SETTINGS identifiers.
inline constexpr std::uint64_t kSettingQpackMaxTableCapacity = 0x01;
inline constexpr std::uint64_t kSettingMaxFieldSectionSize = 0x06;
inline constexpr std::uint64_t kSettingQpackBlockedStreams = 0x07;
inline constexpr std::uint64_t kSettingEnableConnectProtocol = 0x08;  // RFC 8441/9220
inline constexpr std::uint64_t kSettingH3Datagram = 0x33;             // RFC 9297
// WebTransport over HTTP/3: draft-02's SETTINGS_ENABLE_WEBTRANSPORT (a
// boolean), and SETTINGS_WEBTRANSPORT_MAX_SESSIONS (draft-07 §3.1, §8.2: the
// number of concurrent sessions a server takes; any value above 0 announces
// the draft). Drafts 08 to 12 kept that codepoint (draft-12 added flow
// control under it); what browsers mean by it is draft-07, without.
inline constexpr std::uint64_t kSettingWebTransportDraft02 = 0x2b603742;
inline constexpr std::uint64_t kSettingWebTransportMaxSessionsDraft07 = 0xc671706a;

// Capsule types (RFC 9297 §3.2, draft-02 §5; the same in draft-07 §5).
inline constexpr std::uint64_t kCapsuleCloseSession = 0x2843;
inline constexpr std::uint64_t kCapsuleDrainSession = 0x78ae;
inline constexpr std::size_t kMaxCloseReason = 1024;

// HTTP/3 error codes (RFC 9114 §8.1).
inline constexpr std::uint64_t kH3NoError = 0x100;
inline constexpr std::uint64_t kH3GeneralProtocolError = 0x101;
inline constexpr std::uint64_t kH3InternalError = 0x102;
inline constexpr std::uint64_t kH3StreamCreationError = 0x103;
inline constexpr std::uint64_t kH3ClosedCriticalStream = 0x104;
inline constexpr std::uint64_t kH3FrameUnexpected = 0x105;
inline constexpr std::uint64_t kH3FrameError = 0x106;
inline constexpr std::uint64_t kH3ExcessiveLoad = 0x107;
inline constexpr std::uint64_t kH3IdError = 0x108;
inline constexpr std::uint64_t kH3SettingsError = 0x109;
inline constexpr std::uint64_t kH3MissingSettings = 0x10a;
inline constexpr std::uint64_t kH3RequestRejected = 0x10b;
inline constexpr std::uint64_t kH3RequestCancelled = 0x10c;
inline constexpr std::uint64_t kH3RequestIncomplete = 0x10d;
inline constexpr std::uint64_t kH3MessageError = 0x10e;
inline constexpr std::uint64_t kH3ConnectError = 0x10f;
inline constexpr std::uint64_t kQpackDecompressionFailed = 0x200;
// draft-07 §8.5: a stream for no known session; the streams of an ended
// session.
inline constexpr std::uint64_t kWebTransportBufferedStreamRejected = 0x3994bd84;
inline constexpr std::uint64_t kWebTransportSessionGone = 0x170d7b68;

// --- WebTransport drafts ---
// The drafts of WebTransport over HTTP/3 spoken here. draft-07 keeps
// draft-02's streams, capsules and error codes; it is announced by its own
// setting, needs no header in the answer, and resets the streams of an ended
// session with WEBTRANSPORT_SESSION_GONE instead of H3_CONNECT_ERROR.
enum class WebTransportDraft : std::uint8_t { kDraft02, kDraft07 };
// "draft-02", "draft-07".
std::string_view DraftName(WebTransportDraft draft);
// A set of drafts, as one side offers or announces them.
struct WebTransportDrafts {
  bool draft02 = false;
  bool draft07 = false;
  bool empty() const { return !draft02 && !draft07; }
  bool operator==(const WebTransportDrafts&) const = default;
};
// The SETTINGS that announce drafts, after H3_DATAGRAM=1 which all of them
// need (RFC 9297 §2.1.1): draft-02's setting with 1, draft-07's with
// max_sessions (which must be above 0 for the draft to count).
std::vector<std::pair<std::uint64_t, std::uint64_t>> WebTransportSettings(
    WebTransportDrafts drafts, std::uint64_t max_sessions);
// The drafts a peer's SETTINGS announce.
WebTransportDrafts AnnouncedDrafts(
    std::span<const std::pair<std::uint64_t, std::uint64_t>> settings);
// The newest draft both sides speak (draft-07 §6), if any.
std::optional<WebTransportDraft> ChooseDraft(WebTransportDrafts ours, WebTransportDrafts theirs);

// --- variable-length integers (RFC 9000 §16) ---
std::size_t VarintLength(std::uint64_t v);
// Appends v, which must not exceed kMaxVarint.
void AppendVarint(std::vector<std::uint8_t>& out, std::uint64_t v);
struct Varint {
  std::uint64_t value = 0;
  std::size_t length = 0;
};
// The integer at the start of in, or nothing while in is too short.
std::optional<Varint> ReadVarint(std::span<const std::uint8_t> in);

// --- WebTransport application error codes (draft-02 §4.3) ---
// Code e travels as 0x52e4a40fa8db + e + floor(e / 0x1e), which skips the
// HTTP/3 GREASE code points.
std::uint64_t WebTransportToHttp3Error(std::uint32_t code);
// The WebTransport code an HTTP/3 code stands for; nothing when it lies
// outside the WebTransport range or is a GREASE code point.
std::optional<std::uint32_t> Http3ToWebTransportError(std::uint64_t code);

// --- frames (RFC 9114 §7.1) ---
void AppendFrameHeader(std::vector<std::uint8_t>& out, std::uint64_t type, std::uint64_t length);

// What one call of a parser's Next gives: the kind of result, the unit's
// type, its value (valid until the next call) and the input bytes used.
template <typename KindT>
struct ParseOutput {
  KindT kind = KindT::kNeedMore;
  std::uint64_t type = 0;
  std::span<const std::uint8_t> payload;
  std::size_t consumed = 0;
};

// Splits a byte stream of type-length-value units whose type and length are
// varints (HTTP/3 frames, RFC 9114 §7.1; capsules, RFC 9297 §3.2) as bytes
// arrive. What happens to a unit's value depends on its type: gathered
// whole (up to a limit), passed on piece by piece, or skipped.
class TlvParser {
 public:
  enum class Treatment { kGather, kStream, kSkip };
  using Classify = Treatment (*)(std::uint64_t type);
  TlvParser(std::size_t max_gathered, Classify classify)
      : max_gathered_(max_gathered), classify_(classify) {}

  enum class Kind {
    kNeedMore,  // all input consumed, nothing complete yet
    kWhole,     // a complete gathered unit
    kPiece,     // a piece of a streamed unit's value (never empty)
    kTooLarge,  // a gathered unit's value exceeds the limit
  };
  using Output = ParseOutput<Kind>;
  // Call again with the rest of the input (in.subspan(consumed)) until it
  // returns kNeedMore with all input consumed.
  Output Next(std::span<const std::uint8_t> in);

  // True between units: a stream may end here without truncating one.
  bool AtBoundary() const { return state_ == State::kType && header_.empty(); }

 private:
  enum class State { kType, kLength, kGather, kSkip, kStream };

  std::size_t max_gathered_;
  Classify classify_;
  State state_ = State::kType;
  std::vector<std::uint8_t> header_;  // partial varint
  std::uint64_t type_ = 0;
  std::uint64_t remaining_ = 0;
  std::vector<std::uint8_t> payload_;
};

// HTTP/3 frames of one direction of a stream. Payloads of known control and
// header frames are gathered whole (up to a limit); DATA payloads are passed
// on piece by piece without buffering; frames of unknown types (GREASE
// included, RFC 9114 §9) are skipped.
class FrameParser {
 public:
  explicit FrameParser(std::size_t max_frame_payload) : tlv_(max_frame_payload, &Classify) {}

  enum class Kind {
    kNeedMore,  // all input consumed, nothing complete yet
    kFrame,     // a complete frame of a known type other than DATA
    kData,      // a piece of a DATA frame's payload (never empty)
    kTooLarge,  // a known frame's payload exceeds the limit
  };
  using Output = ParseOutput<Kind>;
  Output Next(std::span<const std::uint8_t> in);
  bool AtBoundary() const { return tlv_.AtBoundary(); }

 private:
  static TlvParser::Treatment Classify(std::uint64_t type);
  TlvParser tlv_;
};

// --- SETTINGS (RFC 9114 §7.2.4) ---
// Identifier/value pairs in order; nothing when malformed, when an
// identifier repeats, or when it is one of HTTP/2's reserved settings.
std::optional<std::vector<std::pair<std::uint64_t, std::uint64_t>>> ParseSettings(
    std::span<const std::uint8_t> payload);

// --- stream preambles ---
enum class StreamKind {
  kRequest,       // bidirectional: an HTTP/3 request (first frame follows)
  kWebTransport,  // bidirectional or unidirectional WebTransport stream
  kControl,
  kPush,
  kQpackEncoder,
  kQpackDecoder,
  kUnknown,  // unidirectional of an unknown type: to be ignored
};
struct Preamble {
  StreamKind kind = StreamKind::kUnknown;
  std::uint64_t session_id = 0;  // for kWebTransport
  std::size_t length = 0;        // bytes of the preamble; 0 for kRequest
};
// What a peer-opened stream is, from its first bytes; nothing while more
// bytes are needed. A bidirectional stream is a WebTransport stream when it
// starts with the 0x41 signal, otherwise a request whose bytes are all left
// to the frame parser.
std::optional<Preamble> ParsePreamble(std::span<const std::uint8_t> in, bool bidirectional);
void AppendWebTransportPreamble(std::vector<std::uint8_t>& out, bool bidirectional,
                                std::uint64_t session_id);

// --- capsules (RFC 9297 §3.2) ---
// The capsule stream carried in the DATA frames of a CONNECT stream. Known
// capsules are gathered whole; unknown ones (GREASE included) are skipped
// without buffering.
class CapsuleParser {
 public:
  CapsuleParser();
  enum class Kind { kNeedMore, kCapsule, kTooLarge };
  using Output = ParseOutput<Kind>;
  Output Next(std::span<const std::uint8_t> in);
  bool AtBoundary() const { return tlv_.AtBoundary(); }

 private:
  static TlvParser::Treatment Classify(std::uint64_t type);
  TlvParser tlv_;
};

struct SessionClose {
  std::uint32_t code = 0;
  std::string reason;
};
// The CLOSE_WEBTRANSPORT_SESSION payload: 32-bit code, then a UTF-8 reason
// of at most 1024 bytes. Nothing when malformed.
std::optional<SessionClose> ParseCloseCapsule(std::span<const std::uint8_t> payload);
// The whole capsule (type, length, payload); a longer reason is cut at the
// limit without splitting a UTF-8 sequence.
std::vector<std::uint8_t> EncodeCloseCapsule(std::uint32_t code, std::string_view reason);

// The first value of a query parameter, percent-decoded ("" when absent).
std::string QueryValue(std::string_view query, std::string_view name);

}  // namespace lunvo::webtransport::h3
