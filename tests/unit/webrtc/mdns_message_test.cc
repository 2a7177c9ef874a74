#include "mdns_message.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace lunvo {
using namespace lunvo::webrtc::mdns;
namespace {

// Writes DNS messages byte by byte. The messages below are laid out one
// record a line, which the formatter is told to leave alone.
struct Msg {
  std::vector<std::uint8_t> b;

  Msg& U8(unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  Msg& U16(unsigned v) { return U8(v >> 8).U8(v & 0xff); }
  Msg& U32(std::uint32_t v) { return U16(v >> 16).U16(v & 0xffff); }
  // Labels of a dotted name, then the root label.
  Msg& Name(std::string_view name) {
    Labels(name);
    return U8(0);
  }
  // Labels without the root label (a pointer follows).
  Msg& Labels(std::string_view name) {
    while (!name.empty()) {
      const auto dot = name.find('.');
      const auto label = name.substr(0, dot);
      U8(label.size());
      b.insert(b.end(), label.begin(), label.end());
      name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    }
    return *this;
  }
  Msg& Pointer(unsigned offset) { return U16(0xc000 | offset); }
  Msg& Bytes(std::initializer_list<unsigned> bytes) {
    for (unsigned v : bytes) U8(v);
    return *this;
  }
  // A record's fixed part and data.
  Msg& Rr(unsigned type, unsigned klass, std::uint32_t ttl, std::initializer_list<unsigned> data) {
    U16(type).U16(klass).U32(ttl).U16(static_cast<unsigned>(data.size()));
    return Bytes(data);
  }
};

// A response header: identifier 0, QR and AA set.
Msg Response(unsigned questions, unsigned answers, unsigned flags = 0x8400) {
  Msg m;
  m.U16(0).U16(flags).U16(questions).U16(answers).U16(0).U16(0);
  return m;
}

AddressRecord V4(std::string name, std::uint32_t ttl, std::initializer_list<unsigned> a) {
  AddressRecord r{std::move(name), kTypeA, ttl, {}};
  std::size_t i = 0;
  for (unsigned v : a) r.address[i++] = static_cast<std::uint8_t>(v);
  return r;
}

AddressRecord V6(std::string name, std::uint32_t ttl, std::initializer_list<unsigned> a) {
  AddressRecord r = V4(std::move(name), ttl, a);
  r.type = kTypeAAAA;
  return r;
}

constexpr unsigned kIn = 1;
constexpr unsigned kFlushIn = 0x8001;  // RFC 6762 §10.2: the cache-flush bit
const std::string kUuid = "1f0e2d3c-4b5a-6978-8796-a5b4c3d2e1f0.local";

TEST(MdnsMessageTest, DecodesTheAddressRecordsOfAResponse) {
  // Offset 12 is where the first name of every message below starts.
  struct Case {
    const char* what;
    Msg msg;
    std::vector<AddressRecord> want;
  } cases[] = {
      // clang-format off
      {"an A record, as a browser answers",
       Response(0, 1).Name(kUuid).Rr(kTypeA, kFlushIn, 120, {10, 77, 0, 2}),
       {V4(kUuid, 120, {10, 77, 0, 2})}},
      {"an AAAA record",
       Response(0, 1).Name("Host.local").Rr(kTypeAAAA, kIn, 10,
                                            {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       {V6("host.local", 10, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}},
      {"a second name compressed to a pointer at the first",
       Response(0, 2)
           .Name("a.local").Rr(kTypeA, kIn, 1, {10, 0, 0, 1})
           .Pointer(12).Rr(kTypeAAAA, kIn, 2, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}),
       {V4("a.local", 1, {10, 0, 0, 1}),
        V6("a.local", 2, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2})}},
      {"a label followed by a pointer to an earlier suffix",
       Response(0, 2)
           .Name("a.local").Rr(kTypeA, kIn, 1, {10, 0, 0, 1})
           .Labels("b").Pointer(14).Rr(kTypeA, kIn, 1, {10, 0, 0, 2}),
       {V4("a.local", 1, {10, 0, 0, 1}), V4("b.local", 1, {10, 0, 0, 2})}},
      {"a pointer leading to a pointer further back",
       Response(0, 3)
           .Name("a.local").Rr(kTypeA, kIn, 1, {10, 0, 0, 1})
           .Labels("b").Pointer(14).Rr(kTypeA, kIn, 1, {10, 0, 0, 2})
           .Labels("c").Pointer(35).Rr(kTypeA, kIn, 1, {10, 0, 0, 3}),
       {V4("a.local", 1, {10, 0, 0, 1}), V4("b.local", 1, {10, 0, 0, 2}),
        V4("c.b.local", 1, {10, 0, 0, 3})}},
      {"the questions of a unicast response are skipped",
       Response(1, 1).Name("q.local").U16(kTypeA).U16(kIn)
           .Pointer(12).Rr(kTypeA, kIn, 1, {10, 0, 0, 9}),
       {V4("q.local", 1, {10, 0, 0, 9})}},
      {"other types and classes are skipped, later records still read",
       Response(0, 3)
           .Name("t.local").Rr(16, kIn, 1, {3, 'a', 'b', 'c'})
           .Pointer(12).Rr(kTypeA, 3, 1, {10, 0, 0, 7})
           .Pointer(12).Rr(kTypeA, kIn, 1, {10, 0, 0, 8}),
       {V4("t.local", 1, {10, 0, 0, 8})}},
      {"a goodbye (TTL 0) is decoded; the querier ignores it",
       Response(0, 1).Name("g.local").Rr(kTypeA, kIn, 0, {10, 0, 0, 1}),
       {V4("g.local", 0, {10, 0, 0, 1})}},
      {"authority and additional records are not read",
       Msg().U16(0).U16(0x8400).U16(0).U16(0).U16(1).U16(1)
           .Name("x.local").Rr(kTypeA, kIn, 1, {10, 0, 0, 1})
           .Pointer(12).Rr(kTypeA, kIn, 1, {10, 0, 0, 2}),
       {}},
      // clang-format on
  };
  for (auto& c : cases) {
    auto got = DecodeResponse(c.msg.b);
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

TEST(MdnsMessageTest, RefusesWhatIsNoUsableResponse) {
  std::string long_name;
  for (int i = 0; i < 5; ++i) long_name += std::string(60, 'a') + ".";
  long_name += "local";
  struct Case {
    const char* what;
    Msg msg;
    const char* error;
  } cases[] = {
      // clang-format off
      {"a query (our own, looped back)", Response(1, 0, 0x0000).Name("a.local").U16(1).U16(1),
       "not a response"},
      {"a non-zero opcode", Response(0, 0, 0x8400 | (1 << 11)), "non-zero opcode"},
      {"a non-zero response code", Response(0, 0, 0x8403), "non-zero response code"},
      {"a short header", Msg().U16(0).U16(0x8400).U16(0), "truncated header"},
      {"a name cut short", Response(0, 1).U8(5).Bytes({'a', 'b'}), "truncated name"},
      {"a name without its end", Response(0, 1).Labels("a.local"), "truncated name"},
      {"a pointer cut short", Response(0, 1).U8(0xc0), "truncated name"},
      {"record data cut short",
       Response(0, 1).Name("a.local").U16(kTypeA).U16(kIn).U32(1).U16(4).Bytes({10, 0}),
       "truncated record data"},
      {"a record cut short", Response(0, 1).Name("a.local").U16(kTypeA).U16(kIn),
       "truncated record"},
      {"a question cut short", Response(1, 0).Name("a.local").U16(1), "truncated question"},
      {"an A record of 5 bytes", Response(0, 1).Name("a.local").Rr(kTypeA, kIn, 1, {1, 2, 3, 4, 5}),
       "address record of the wrong length"},
      {"an AAAA record of 4 bytes",
       Response(0, 1).Name("a.local").Rr(kTypeAAAA, kIn, 1, {1, 2, 3, 4}),
       "address record of the wrong length"},
      {"a pointer to itself", Response(0, 1).Pointer(12), "name pointer does not lead back"},
      {"a pointer forward", Response(0, 1).Pointer(14).Name("a.local"),
       "name pointer does not lead back"},
      {"two pointers in a loop (the first in a TXT record's data)",
       Response(0, 2).Name("t.local").Rr(16, kIn, 1, {0xc0, 33}).Labels("b").Pointer(31),
       "name pointer does not lead back"},
      {"an extended label type", Response(0, 1).U8(0x41).U8(0), "unknown label type"},
      {"a name over 255 bytes", Response(0, 1).Name(long_name).Rr(kTypeA, kIn, 1, {10, 0, 0, 1}),
       "name too long"},
      {"a dot inside a label", Response(0, 1).U8(3).Bytes({'a', '.', 'b'}).Name("local"),
       "dot inside a label"},
      // clang-format on
  };
  for (auto& c : cases) {
    auto got = DecodeResponse(c.msg.b);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().text(), c.error) << c.what;
  }
}

TEST(MdnsMessageTest, EveryTruncationOfAResponseIsRefused) {
  // clang-format off
  const Msg full = Response(1, 2)
                       .Name(kUuid).U16(kTypeA).U16(kIn)
                       .Pointer(12).Rr(kTypeA, kFlushIn, 120, {10, 77, 0, 2})
                       .Labels("x").Pointer(12).Rr(kTypeAAAA, kIn, 120,
                                                   {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
  // clang-format on
  ASSERT_TRUE(DecodeResponse(full.b).has_value());
  for (std::size_t n = 0; n < full.b.size(); ++n) {
    EXPECT_FALSE(DecodeResponse({full.b.data(), n}).has_value()) << n << " bytes";
  }
}

TEST(MdnsMessageTest, KeepsAtMostTheBoundOfAddressRecords) {
  Msg m = Response(0, 40).Name("many.local").Rr(kTypeA, kIn, 1, {10, 0, 0, 0});
  for (unsigned i = 1; i < 40; ++i) m.Pointer(12).Rr(kTypeA, kIn, 1, {10, 0, 0, i});
  auto got = DecodeResponse(m.b);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), kMaxAddressRecords);
  EXPECT_EQ(got->back().address[3], kMaxAddressRecords - 1);
  // A broken record after the bound still spoils the message.
  m.Pointer(12).Rr(kTypeA, kIn, 1, {10, 0, 0});
  m.b[7] = 41;
  EXPECT_FALSE(DecodeResponse(m.b).has_value());
}

TEST(MdnsMessageTest, EncodesAQueryForTheAskedTypes) {
  const std::uint16_t both[] = {kTypeA, kTypeAAAA};
  auto q = EncodeQuery("Ab.local.", both);
  ASSERT_TRUE(q.has_value());
  // clang-format off
  const Msg want = Msg()
                       .U16(0).U16(0).U16(2).U16(0).U16(0).U16(0)
                       .Name("Ab.local").U16(kTypeA).U16(kIn)
                       .Name("Ab.local").U16(kTypeAAAA).U16(kIn);
  // clang-format on
  EXPECT_EQ(*q, want.b);
  // Not a response: a querier that hears its own query ignores it.
  EXPECT_EQ(DecodeResponse(*q).error().text(), "not a response");

  const std::uint16_t a[] = {kTypeA};
  EXPECT_FALSE(EncodeQuery("example.com", a).has_value());
  EXPECT_FALSE(EncodeQuery("a.local", {}).has_value());
}

TEST(MdnsMessageTest, KnowsAMulticastDnsName) {
  const std::string label63(63, 'a');
  // A name of `wire` bytes in wire form (the text and two bytes more).
  const auto name_of = [&](std::size_t wire) {
    return label63 + "." + label63 + "." + label63 + "." + std::string(wire - 2 - 198, 'd') +
           ".local";
  };
  // Whether the name is one to ask, and whether it is in the .local domain
  // at all (then it never goes to unicast DNS).
  struct Case {
    std::string name;
    bool local;
    bool domain;
  } cases[] = {
      // clang-format off
      {kUuid, true, true},
      {"HOST.LOCAL", true, true},
      {"a.b.local.", true, true},
      {label63 + ".local", true, true},
      {name_of(255), true, true},
      {name_of(255) + ".", true, true},
      {name_of(256), false, true},
      {"local", false, true},
      {"Local.", false, true},
      {".local", false, true},
      {"a..local", false, true},
      {"a.local..", false, true},
      {label63 + "a.local", false, true},
      {"a.localhost", false, false},
      {"alocal", false, false},
      {"a.local.com", false, false},
      {"10.0.0.1", false, false},
      {"", false, false},
      // clang-format on
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLocalName(c.name), c.local) << c.name;
    EXPECT_EQ(InLocalDomain(c.name), c.domain) << c.name;
  }
  EXPECT_EQ(CanonicalName("Ab.LOCAL."), "ab.local");
}

}  // namespace
}  // namespace lunvo
