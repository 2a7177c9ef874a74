#include "h3_wire.h"

#include <gtest/gtest.h>

#include <string>

namespace lunvo::webtransport::h3 {
namespace {

std::vector<std::uint8_t> V(std::initializer_list<int> bytes) {
  std::vector<std::uint8_t> out;
  for (int b : bytes) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(Varint, RoundTripsAtEveryLengthBoundary) {
  // RFC 9000 §16 and its Appendix A.1 examples.
  struct Case {
    std::uint64_t value;
    std::vector<std::uint8_t> wire;
  } cases[] = {
      {0, V({0x00})},
      {63, V({0x3f})},
      {64, V({0x40, 0x40})},
      {15293, V({0x7b, 0xbd})},
      {16383, V({0x7f, 0xff})},
      {16384, V({0x80, 0x00, 0x40, 0x00})},
      {494878333, V({0x9d, 0x7f, 0x3e, 0x7d})},
      {1073741824, V({0xc0, 0, 0, 0, 0x40, 0, 0, 0})},
      {151288809941952652, V({0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c})},
      {kMaxVarint, V({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    AppendVarint(out, c.value);
    EXPECT_EQ(out, c.wire) << c.value;
    auto back = ReadVarint(c.wire);
    ASSERT_TRUE(back) << c.value;
    EXPECT_EQ(back->value, c.value);
    EXPECT_EQ(back->length, c.wire.size());
    // Every proper prefix is incomplete, never a wrong value.
    for (std::size_t n = 0; n < c.wire.size(); ++n) {
      EXPECT_FALSE(ReadVarint(std::span(c.wire).first(n))) << c.value << " prefix " << n;
    }
  }
}

TEST(WebTransportErrorCode, MapsBothWaysAndSkipsGrease) {
  struct Case {
    std::uint32_t wt;
    std::uint64_t h3;
  } cases[] = {
      {0, 0x52e4a40fa8db},          {1, 0x52e4a40fa8dc}, {0x1d, 0x52e4a40fa8f8},
      {0x1e, 0x52e4a40fa8fa},  // 0x52e4a40fa8f9 is a GREASE code point
      {0xffffffff, 0x52e5ac983162},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WebTransportToHttp3Error(c.wt), c.h3) << c.wt;
    EXPECT_EQ(Http3ToWebTransportError(c.h3), c.wt) << c.wt;
  }
  EXPECT_FALSE(Http3ToWebTransportError(0x52e4a40fa8f9));  // GREASE
  EXPECT_FALSE(Http3ToWebTransportError(0x52e4a40fa8da));  // below the range
  EXPECT_FALSE(Http3ToWebTransportError(0x52e5ac983163));  // above the range
  EXPECT_FALSE(Http3ToWebTransportError(0x10f));
  for (std::uint32_t e = 0; e < 2000; ++e) {
    EXPECT_EQ(Http3ToWebTransportError(WebTransportToHttp3Error(e)), e);
  }
}

// Feeds bytes one at a time, the worst split a stream can give.
std::vector<FrameParser::Output> ParseBytewise(FrameParser& p, const std::vector<std::uint8_t>& in,
                                               std::vector<std::vector<std::uint8_t>>& payloads) {
  std::vector<FrameParser::Output> outs;
  for (std::size_t i = 0; i < in.size(); ++i) {
    std::span<const std::uint8_t> rest(&in[i], 1);
    while (!rest.empty()) {
      auto o = p.Next(rest);
      rest = rest.subspan(o.consumed);
      if (o.kind == FrameParser::Kind::kNeedMore) break;
      payloads.emplace_back(o.payload.begin(), o.payload.end());
      outs.push_back(o);
      if (o.kind == FrameParser::Kind::kTooLarge) return outs;
    }
  }
  return outs;
}

TEST(FrameParser, GathersKnownFramesStreamsDataAndSkipsUnknown) {
  std::vector<std::uint8_t> in;
  AppendFrameHeader(in, 0x21 + 0x1f * 3, 3);  // GREASE frame type
  in.insert(in.end(), {9, 9, 9});
  AppendFrameHeader(in, kFrameHeaders, 2);
  in.insert(in.end(), {1, 2});
  AppendFrameHeader(in, kFrameData, 3);
  in.insert(in.end(), {4, 5, 6});
  AppendFrameHeader(in, kFrameData, 0);
  AppendFrameHeader(in, kFrameSettings, 0);
  FrameParser p(100);
  std::vector<std::vector<std::uint8_t>> payloads;
  auto outs = ParseBytewise(p, in, payloads);
  ASSERT_EQ(outs.size(), 5u);
  EXPECT_EQ(outs[0].kind, FrameParser::Kind::kFrame);
  EXPECT_EQ(outs[0].type, kFrameHeaders);
  EXPECT_EQ(payloads[0], V({1, 2}));
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(outs[i].kind, FrameParser::Kind::kData);
  EXPECT_EQ(payloads[1], V({4}));
  EXPECT_EQ(outs[4].type, kFrameSettings);
  EXPECT_TRUE(payloads[4].empty());
  EXPECT_TRUE(p.AtBoundary());
}

TEST(FrameParser, RefusesAnOversizedKnownFrameBeforeBuffering) {
  std::vector<std::uint8_t> in;
  AppendFrameHeader(in, kFrameHeaders, 1'000'000'000);
  FrameParser p(16384);
  auto o = p.Next(in);
  EXPECT_EQ(o.kind, FrameParser::Kind::kTooLarge);
  EXPECT_EQ(o.type, kFrameHeaders);
}

TEST(Settings, RejectsRepeatsAndHttp2Identifiers) {
  std::vector<std::uint8_t> ok;
  AppendVarint(ok, kSettingH3Datagram);
  AppendVarint(ok, 1);
  AppendVarint(ok, 0x1f * 5 + 0x21);  // GREASE identifier: kept, ignored by the caller
  AppendVarint(ok, 77);
  auto s = ParseSettings(ok);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 2u);

  std::vector<std::uint8_t> repeat = ok;
  AppendVarint(repeat, kSettingH3Datagram);
  AppendVarint(repeat, 0);
  EXPECT_FALSE(ParseSettings(repeat));
  EXPECT_FALSE(ParseSettings(V({0x02, 0x00})));  // HTTP/2 ENABLE_PUSH
  EXPECT_FALSE(ParseSettings(V({0x33})));        // identifier without value
}

// What each side's SETTINGS announce, and the draft a connection then
// speaks: the newest both sides have (draft-07 §6).
TEST(Drafts, SettingsAnnounceDraftsAndTheNewestSharedOneIsChosen) {
  using D = WebTransportDrafts;
  using enum WebTransportDraft;
  const D none, d02{.draft02 = true}, d07{.draft07 = true}, both{.draft02 = true, .draft07 = true};
  for (const D& d : {none, d02, d07, both}) {
    const auto settings = WebTransportSettings(d, 16);
    EXPECT_EQ(settings.front(), std::make_pair(kSettingH3Datagram, std::uint64_t{1}));
    EXPECT_EQ(AnnouncedDrafts(settings), d) << d.draft02 << d.draft07;
  }
  // draft-07's setting carries the sessions a server takes.
  EXPECT_EQ(WebTransportSettings(d07, 16).back(),
            std::make_pair(kSettingWebTransportMaxSessionsDraft07, std::uint64_t{16}));

  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> peer;
    D peer_drafts;
  } announced[] = {
      {"Chromium 156", {{0x33, 1}, {0xffd277, 1}, {0x2b603742, 1}, {0xaada8aca3, 7}}, d02},
      {"Chromium 156 with draft-07 on", {{0x33, 1}, {0x2b603742, 1}, {0xc671706a, 16}}, both},
      {"draft-07 alone", {{0x33, 1}, {0xc671706a, 1}}, d07},
      {"zero means no", {{0x33, 1}, {0x2b603742, 0}, {0xc671706a, 0}}, none},
      {"later drafts are not ours", {{0x33, 1}, {0x14e9cd29, 1}, {0x2c7cf000, 1}}, none},
  };
  for (const auto& c : announced) EXPECT_EQ(AnnouncedDrafts(c.peer), c.peer_drafts) << c.name;

  struct Choice {
    D ours, theirs;
    std::optional<WebTransportDraft> chosen;
  } choices[] = {
      {both, d02, kDraft02},    {both, d07, kDraft07},      {both, both, kDraft07},
      {d02, both, kDraft02},    {d07, both, kDraft07},      {d02, d07, std::nullopt},
      {d07, d02, std::nullopt}, {both, none, std::nullopt},
  };
  for (const auto& c : choices) {
    EXPECT_EQ(ChooseDraft(c.ours, c.theirs), c.chosen)
        << c.ours.draft02 << c.ours.draft07 << " / " << c.theirs.draft02 << c.theirs.draft07;
  }
  EXPECT_EQ(DraftName(kDraft02), "draft-02");
  EXPECT_EQ(DraftName(kDraft07), "draft-07");
}

TEST(Preamble, TellsStreamKindsApart) {
  struct Case {
    std::vector<std::uint8_t> in;
    bool bidi;
    std::optional<StreamKind> kind;
    std::uint64_t session = 0;
    std::size_t length = 0;
  } cases[] = {
      {V({0x40, 0x41, 0x04}), true, StreamKind::kWebTransport, 4, 3},
      {V({0x40, 0x41}), true, std::nullopt},  // session id still missing
      {V({0x01, 0x05}), true, StreamKind::kRequest, 0, 0},
      {V({0x40, 0x54, 0x80, 0, 0x40, 0}), false, StreamKind::kWebTransport, 16384, 6},
      {V({0x00}), false, StreamKind::kControl, 0, 1},
      {V({0x02}), false, StreamKind::kQpackEncoder, 0, 1},
      {V({0x03}), false, StreamKind::kQpackDecoder, 0, 1},
      {V({0x21}), false, StreamKind::kUnknown, 0, 1},
      {{}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = ParsePreamble(c.in, c.bidi);
    ASSERT_EQ(p.has_value(), c.kind.has_value());
    if (!p) continue;
    EXPECT_EQ(p->kind, *c.kind);
    EXPECT_EQ(p->session_id, c.session);
    EXPECT_EQ(p->length, c.length);
  }
  std::vector<std::uint8_t> out;
  AppendWebTransportPreamble(out, false, 8);
  EXPECT_EQ(out, V({0x40, 0x54, 0x08}));
}

TEST(Capsules, SkipsUnknownAndParsesClose) {
  std::vector<std::uint8_t> in;
  AppendVarint(in, 0x29 * 7 + 0x17);  // GREASE capsule type
  AppendVarint(in, 40);
  in.insert(in.end(), 40, 0xaa);
  auto close = EncodeCloseCapsule(0x01020304, "done");
  in.insert(in.end(), close.begin(), close.end());
  CapsuleParser p;
  std::vector<CapsuleParser::Output> outs;
  std::vector<std::vector<std::uint8_t>> payloads;
  for (std::size_t i = 0; i < in.size(); ++i) {
    auto o = p.Next(std::span(&in[i], 1));
    if (o.kind != CapsuleParser::Kind::kNeedMore) {
      outs.push_back(o);
      payloads.emplace_back(o.payload.begin(), o.payload.end());
    }
  }
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].type, kCapsuleCloseSession);
  auto parsed = ParseCloseCapsule(payloads[0]);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->code, 0x01020304u);
  EXPECT_EQ(parsed->reason, "done");
  EXPECT_FALSE(ParseCloseCapsule(V({0, 0, 0})));
}

TEST(Capsules, CloseReasonIsCutAtTheLimitOnACharacterBoundary) {
  std::string reason(1023, 'a');
  reason += "\xc3\xa9";  // a two-byte character across the 1024-byte limit
  auto capsule = EncodeCloseCapsule(1, reason);
  CapsuleParser p;
  auto o = p.Next(capsule);
  ASSERT_EQ(o.kind, CapsuleParser::Kind::kCapsule);
  auto parsed = ParseCloseCapsule(o.payload);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->reason, std::string(1023, 'a'));

  std::vector<std::uint8_t> huge;
  AppendVarint(huge, kCapsuleCloseSession);
  AppendVarint(huge, 5000);
  CapsuleParser q;
  EXPECT_EQ(q.Next(huge).kind, CapsuleParser::Kind::kTooLarge);
}

TEST(Query, FirstValuePercentDecoded) {
  EXPECT_EQ(QueryValue("c=abc&c=def", "c"), "abc");
  EXPECT_EQ(QueryValue("x=1&c=a%20b", "c"), "a b");
  EXPECT_EQ(QueryValue("x=1", "c"), "");
  EXPECT_EQ(QueryValue("c", "c"), "");
  EXPECT_EQ(QueryValue("c=%zz%4", "c"), "%zz%4");
}

}  // namespace
}  // namespace lunvo::webtransport::h3
