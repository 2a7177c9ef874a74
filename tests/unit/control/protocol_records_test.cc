#include "protocol_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace lunvo {
using namespace lunvo::control;
namespace {

using testing_support::B;
using testing_support::Bytes;

// A MessagePack fixstr.
Bytes S(std::string_view s) {
  Bytes out(s.size() + 1);
  out[0] = static_cast<std::uint8_t>(0xa0 | s.size());
  std::copy(s.begin(), s.end(), out.begin() + 1);
  return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(EncodeRecord, FieldOrderPresenceAndShortestForms) {
  struct Case {
    const char* name;
    Bytes got;
    Bytes want;
  };
  const std::vector<Case> cases = {
      {"flow_false_keeps_paused", EncodeRecord(FlowPayload{"a", false}),
       Cat({B({0x82}), S("connectionId"), S("a"), S("paused"), B({0xc2})})},
      {"status_without_error", EncodeRecord(StatusPayload{"a", "closed", ""}),
       Cat({B({0x82}), S("connectionId"), S("a"), S("status"), S("closed")})},
      {"status_with_error", EncodeRecord(StatusPayload{"a", "failed", "x"}),
       Cat({B({0x83}), S("connectionId"), S("a"), S("status"), S("failed"), S("error"), S("x")})},
      {"wt_state_failed_start_has_only_listening_and_error",
       EncodeRecord(WTStatePayload{false, 0, {}, "boom"}),
       Cat({B({0x82}), S("listening"), B({0xc2}), S("error"), S("boom")})},
      {"wt_state_port_443_is_uint16", EncodeRecord(WTStatePayload{true, 443, {"h"}, ""}),
       Cat({B({0x83}), S("listening"), B({0xc3}), S("port"), B({0xcd, 0x01, 0xbb}), S("hashes"),
            B({0x91}), S("h")})},
      {"wt_state_port_80_is_fixint", EncodeRecord(WTStatePayload{true, 80, {}, ""}),
       Cat({B({0x82}), S("listening"), B({0xc3}), S("port"), B({0x50})})},
      {"wt_session_without_origin", EncodeRecord(WTSessionPayload{"wt:x", "1.2.3.4:5", ""}),
       Cat({B({0x82}), S("connectionId"), S("wt:x"), S("remoteAddr"), S("1.2.3.4:5")})},
      {"auth_result_success_only", EncodeRecord(AuthResultPayload{true, ""}),
       Cat({B({0x81}), S("success"), B({0xc3})})},
      {"connect_without_servers", EncodeRecord(ConnectPayload{"c", true, {}}),
       Cat({B({0x82}), S("connectionId"), S("c"), S("initiator"), B({0xc3})})},
      {"config_keeps_empty_list", EncodeRecord(ConfigPayload{}),
       Cat({B({0x81}), S("iceServers"), B({0x90})})},
      {"ice_server_omits_empty_credentials", EncodeRecord(ICEServerConfig{{"stun:x"}, "", ""}),
       Cat({B({0x81}), S("urls"), B({0x91}), S("stun:x")})},
      {"integral_float_stays_float_64",
       EncodeRecord(SignalPayload{"c", "candidate", MsgMap{{"sdpMLineIndex", 1.0}}}),
       Cat({B({0x83}), S("connectionId"), S("c"), S("signalType"), S("candidate"), S("data"),
            B({0x81}), S("sdpMLineIndex"), B({0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0})})},
      {"integral_float_stays_float_32",
       EncodeRecord(SignalPayload{"c", "candidate", MsgMap{{"sdpMLineIndex", 2.0f}}}),
       Cat({B({0x83}), S("connectionId"), S("c"), S("signalType"), S("candidate"), S("data"),
            B({0x81}), S("sdpMLineIndex"), B({0xca, 0x40, 0, 0, 0})})},
      {"candidate_index_fixed_16_bit",
       EncodeRecord(SignalPayload{"c", "candidate", MsgMap{{"sdpMLineIndex", MsgFixUint16{1}}}}),
       Cat({B({0x83}), S("connectionId"), S("c"), S("signalType"), S("candidate"), S("data"),
            B({0x81}), S("sdpMLineIndex"), B({0xcd, 0x00, 0x01})})},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// A text that came from outside (a browser's Origin, a library's error)
// reaches the host as valid UTF-8: a host's decoder refuses anything else.
TEST(EncodeRecord, TextsThatAreNotUtf8AreWrittenWithReplacements) {
  const std::string origin = "http://x\xff\xfe";
  const Bytes enc = EncodeRecord(WTSessionPayload{"wt:x", "1.2.3.4:5", origin});
  const std::string want = "http://x\xef\xbf\xbd\xef\xbf\xbd";
  EXPECT_EQ(enc, Cat({B({0x83}), S("connectionId"), S("wt:x"), S("remoteAddr"), S("1.2.3.4:5"),
                      S("origin"), S(want)}));
  auto back = DecodeRecord<WTSessionPayload>(enc);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->origin, want);
}

TEST(EncodeRecord, TextLengthsTakeTheShortestForm) {
  for (std::size_t len : {31u, 32u, 255u, 256u, 65535u, 65536u}) {
    const Bytes enc = EncodeRecord(AuthPayload{std::string(len, 't')});
    const std::size_t header = enc.size() - len - 1 - 6;  // map byte + key "token"
    const std::size_t want = len < 32 ? 1 : len < 256 ? 2 : len < 65536 ? 3 : 5;
    EXPECT_EQ(header, want) << len;
    auto back = DecodeRecord<AuthPayload>(enc);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->token.size(), len);
  }
}

TEST(DecodeRecord, RoundTripsEveryRecord) {
  const ConnectPayload connect{"peer-1", true, {{{"stun:a", "turn:b"}, "u", "p"}, {{"stun:c"}}}};
  EXPECT_EQ(DecodeRecord<ConnectPayload>(EncodeRecord(connect)).value(), connect);
  const SignalPayload signal{"p", "offer",
                             MsgMap{{"type", "offer"},
                                    {"sdp", "v=0"},
                                    {"n", MsgValue(std::int64_t{-5})},
                                    {"f", MsgValue(1.5)},
                                    {"b", MsgBinary{{1, 2}}},
                                    {"l", MsgList{MsgValue(), MsgValue(true)}}}};
  EXPECT_EQ(DecodeRecord<SignalPayload>(EncodeRecord(signal)).value(), signal);
  const WTStartPayload start{4433, "/k", "::1"};
  EXPECT_EQ(DecodeRecord<WTStartPayload>(EncodeRecord(start)).value(), start);
  const WTStatePayload state{true, 65535, {"a", "b"}, ""};
  EXPECT_EQ(DecodeRecord<WTStatePayload>(EncodeRecord(state)).value(), state);
  const WTSessionPayload session{"wt:abc", "[::1]:5", "https://o"};
  EXPECT_EQ(DecodeRecord<WTSessionPayload>(EncodeRecord(session)).value(), session);
  const FlowPayload flow{"x", true};
  EXPECT_EQ(DecodeRecord<FlowPayload>(EncodeRecord(flow)).value(), flow);
}

// Decoding rules, shown on CONNECT (three fields) and SIGNAL_OUT (free-form data).
struct DecodeCase {
  const char* name;
  Bytes payload;
  bool ok;
  ConnectPayload want = {};
};

class DecodeConnectTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeConnectTest, Decodes) {
  const DecodeCase& c = GetParam();
  auto got = DecodeRecord<ConnectPayload>(c.payload);
  ASSERT_EQ(got.has_value(), c.ok) << (got ? "decoded" : got.error().text());
  if (c.ok) {
    EXPECT_EQ(*got, c.want);
  } else {
    EXPECT_FALSE(got.error().text().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeConnectTest,
    testing::Values(
        DecodeCase{"unknown_key_skipped",
                   Cat({B({0x83}), S("connectionId"), S("a"), S("zzz"), B({0x92, 1, 2}),
                        S("initiator"), B({0xc3})}),
                   true,
                   {"a", true, {}}},
        DecodeCase{"nil_gives_zero_record", B({0xc0}), true},
        DecodeCase{"missing_keys_are_zero",
                   Cat({B({0x81}), S("initiator"), B({0xc3})}),
                   true,
                   {"", true, {}}},
        DecodeCase{"nil_field_is_zero", Cat({B({0x81}), S("connectionId"), B({0xc0})}), true},
        DecodeCase{"array_of_three",
                   Cat({B({0x93}), S("a"), B({0xc2}), B({0x90})}),
                   true,
                   {"a", false, {}}},
        DecodeCase{"empty_array", B({0x90}), true},
        DecodeCase{"array_of_two_fails", Cat({B({0x92}), S("a"), B({0xc2})}), false},
        DecodeCase{"trailing_bytes_ignored",
                   Cat({B({0x81}), S("connectionId"), S("a"), B({0xc1, 0xff})}),
                   true,
                   {"a", false, {}}},
        DecodeCase{"empty_payload_fails", {}, false},
        DecodeCase{"truncated_fails", Cat({B({0x82}), S("connectionId")}), false},
        DecodeCase{"text_instead_of_map_fails", S("hello"), false},
        DecodeCase{"wrong_field_kind_fails", Cat({B({0x81}), S("initiator"), S("yes")}), false},
        DecodeCase{"key_match_is_exact", Cat({B({0x81}), S("ConnectionId"), S("a")}), true},
        DecodeCase{"nested_server_record",
                   Cat({B({0x81}), S("iceServers"), B({0x91, 0x82}), S("urls"), B({0x91}),
                        S("stun:x"), S("username"), S("u")}),
                   true,
                   {"", false, {{{"stun:x"}, "u", ""}}}},
        DecodeCase{"nested_server_non_text_key_fails",
                   Cat({B({0x81}), S("iceServers"), B({0x91, 0x81, 0x01}), S("x")}), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeRecord, SignalDataKeepsKinds) {
  // data: {"i": 7, "u": uint64 max, "f": float32 0.5, "b": bin "\x01", "s": "t"}
  const Bytes payload = Cat(
      {B({0x83}), S("connectionId"), S("c"), S("signalType"), S("candidate"), S("data"), B({0x85}),
       S("i"), B({0x07}), S("u"), B({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), S("f"),
       B({0xca, 0x3f, 0x00, 0x00, 0x00}), S("b"), B({0xc4, 0x01, 0x01}), S("s"), S("t")});
  auto got = DecodeRecord<SignalPayload>(payload);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  const MsgValue& d = got->data;
  EXPECT_EQ(d.find("i")->v, MsgValue::Storage(std::int64_t{7}));
  EXPECT_EQ(d.find("u")->v, MsgValue::Storage(std::uint64_t{0xffffffffffffffff}));
  // A float 32 stays one: it is not taken for the float 64 some fields require.
  EXPECT_EQ(d.find("f")->v, MsgValue::Storage(0.5f));
  EXPECT_EQ(d.find("b")->v, MsgValue::Storage(MsgBinary{{1}}));
  EXPECT_EQ(d.find("s")->text(), "t");
}

TEST(DecodeRecord, SignalDataMapWithIntegerKeyFailsButTextDataDecodes) {
  const Bytes int_key = Cat({B({0x81}), S("data"), B({0x81, 0x01}), S("x")});
  EXPECT_FALSE(DecodeRecord<SignalPayload>(int_key).has_value());
  const Bytes text_data = Cat({B({0x81}), S("data"), S("just text")});
  auto got = DecodeRecord<SignalPayload>(text_data);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data.map(), nullptr);
  EXPECT_EQ(got->data.text(), "just text");
}

TEST(DecodeRecord, DeepNestingFailsInsteadOfCrashing) {
  Bytes payload = Cat({B({0x81}), S("data")});
  payload.insert(payload.end(), 100000, 0x91);
  payload.push_back(0xc0);
  EXPECT_FALSE(DecodeRecord<SignalPayload>(payload).has_value());
}

TEST(DecodeRecord, ForgedCountsFailWithoutReserving) {
  // An array and a map that announce 2^32-1 entries in a 5-byte payload.
  EXPECT_FALSE(DecodeRecord<ConnectPayload>(B({0xdd, 0xff, 0xff, 0xff, 0xff})).has_value());
  EXPECT_FALSE(DecodeRecord<ConnectPayload>(B({0xdf, 0xff, 0xff, 0xff, 0xff})).has_value());
}

// A payload of n elements in an array32, each the given bytes.
Bytes ArrayOf(std::size_t n, const Bytes& element) {
  Bytes out = {0xdd, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), element.begin(), element.end());
  return out;
}

// Hostile payloads pack a value into every byte, each costing tens of bytes
// once decoded; records of real hosts have few values per byte.
TEST(DecodeRecord, DecodeBudgetBoundsValuesPerPayloadByte) {
  const std::size_t n = 1 << 20;
  const Bytes empty_maps = Cat({B({0x81}), S("iceServers"), ArrayOf(n, B({0x80}))});
  auto config = DecodeRecord<ConfigPayload>(empty_maps);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().text(),
            "msgpack: more than " + std::to_string(DecodeBudget(empty_maps.size())) +
                " values in " + std::to_string(empty_maps.size()) + " bytes (decode budget)");
  // Free-form signal data of nils, and of maps nested two by two.
  const Bytes nils = Cat({B({0x81}), S("data"), ArrayOf(n, B({0xc0}))});
  EXPECT_FALSE(DecodeRecord<SignalPayload>(nils).has_value());
  const Bytes pairs = Cat({B({0x81}), S("data"), ArrayOf(n / 2, B({0x81, 0xa0, 0x80}))});
  EXPECT_FALSE(DecodeRecord<SignalPayload>(pairs).has_value());

  // A long but ordinary server list decodes.
  ConfigPayload many;
  for (int i = 0; i < 2000; ++i) {
    many.ice_servers.push_back({{"turn:t" + std::to_string(i) + ".example:3478"}, "u", "p"});
  }
  auto decoded = DecodeRecord<ConfigPayload>(EncodeRecord(many));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_EQ(*decoded, many);
  // So does a small record, whatever its ratio, within the fixed allowance.
  EXPECT_TRUE(DecodeRecord<ConnectPayload>(EncodeRecord(ConnectPayload{"c", true, {}})));
}

// An unfinished array holding exactly DecodeBudget(size) values (itself
// included) of nils, then `tail`: the start of one more value.
Bytes SpentBudgetThen(const Bytes& tail) {
  // Each nil adds one value and a quarter of one to the budget.
  std::size_t nils = 0;
  while (1 + nils != DecodeBudget(5 + nils + tail.size())) ++nils;
  Bytes out = ArrayOf(nils + 2, B({0xc0}));
  out.resize(5 + nils);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

// A value counts from its complete header on: a payload that ends inside
// the value just past the budget is refused by the budget when that value's
// header is all there, and ends unexpectedly otherwise.
TEST(DecodeRecord, DecodeBudgetCountsAValueFromItsHeader) {
  const std::string kEnd = "msgpack: unexpected end of payload";
  struct Case {
    const char* name;
    Bytes tail;
    bool over_budget;
  } cases[] = {
      {"nothing of it", {}, false},
      {"float64 without its body", B({0xcb}), true},
      {"float64 cut in its body", B({0xcb, 0, 0}), true},
      {"fixstr without its body", B({0xa5}), true},
      {"fixext cut in its body", B({0xd8, 1, 2}), true},
      {"str8 without its length", B({0xd9}), false},
      {"str8 without its body", B({0xd9, 9}), true},
      {"str16 cut in its length", B({0xda, 0}), false},
      {"str32 cut in its body", B({0xdb, 0, 0, 0, 9, 'x'}), true},
      {"bin16 without its body", B({0xc5, 0, 9}), true},
      {"ext8 without its type", B({0xc7, 1}), true},
      {"ext32 cut in its length", B({0xc9, 0, 0, 0}), false},
      {"array16 cut in its length", B({0xdc, 0}), false},
      {"map32 cut in its length", B({0xdf, 0, 0, 0}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes payload = SpentBudgetThen(c.tail);
    auto got = DecodeValue(payload);
    ASSERT_FALSE(got.has_value());
    if (c.over_budget) {
      EXPECT_EQ(got.error().text(),
                "msgpack: more than " + std::to_string(DecodeBudget(payload.size())) +
                    " values in " + std::to_string(payload.size()) + " bytes (decode budget)");
    } else {
      EXPECT_EQ(got.error().text(), kEnd);
    }
  }
}

}  // namespace
}  // namespace lunvo
