#include <gtest/gtest.h>

#include "h3_wire.h"
#include "server_fixture.h"

namespace lunvo::webtransport::h3::testing {
namespace {

TEST(WebTransport, EchoOverBidiStreamAndCloseFromServer) {
  ServerFixture fx;
  auto client = fx.Connect();
  ASSERT_TRUE(client);
  auto cs = client->OpenSession("/wt?c=abc", kWait);
  ASSERT_TRUE(cs.has_value()) << cs.error().text();
  auto ss = fx.sessions.Pop();
  ASSERT_TRUE(ss);
  EXPECT_EQ(ss->RemoteAddress().rfind("127.0.0.1:", 0), 0u) << ss->RemoteAddress();

  auto cstream = (*cs)->OpenBidiStream();
  ASSERT_TRUE(cstream.has_value()) << cstream.error().text();
  std::vector<std::uint8_t> payload(3 << 20);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  std::thread writer([&] {
    ASSERT_TRUE((*cstream)->Write(payload));
    ASSERT_TRUE((*cstream)->CloseWrite());
  });
  auto sstream = ss->AcceptBidiStream(kWait);
  ASSERT_TRUE(sstream.has_value()) << sstream.error().text();
  std::vector<std::uint8_t> got(payload.size());
  ASSERT_TRUE((*sstream)->ReadFull(got));
  writer.join();
  EXPECT_EQ(got, payload);
  std::uint8_t one;
  auto end = (*sstream)->Read({&one, 1});
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(ErrorCode::kEof));

  ASSERT_TRUE((*sstream)->Write(Bytes("back")));
  std::vector<std::uint8_t> back(4);
  ASSERT_TRUE((*cstream)->ReadFull(back));
  EXPECT_EQ(back, Bytes("back"));

  ss->Close(7, "bye now");
  Error why = (*cs)->Wait(kWait);
  EXPECT_TRUE(why.Is(ErrorCode::kPeerClosedSession)) << why.text();
  auto pc = (*cs)->PeerClose();
  ASSERT_TRUE(pc.has_value());
  EXPECT_EQ(pc->code, 7u);
  EXPECT_EQ(pc->reason, "bye now");
}

// A server that closes its session and at once drops its stream handle: the
// peer must learn of the close (the capsule) before any reset of the
// session's streams, or a browser reports the connection lost instead of
// the code and reason. The handle is dropped while the close is still on its
// way to the loop, for many sessions in a row.
TEST(WebTransport, OwnCloseReachesThePeerBeforeResetsOfDroppedHandles) {
  ServerFixture fx;
  auto client = fx.Connect();
  ASSERT_TRUE(client);
  for (int round = 0; round < 20; ++round) {
    auto cs = client->OpenSession("/wt?c=abc", kWait);
    ASSERT_TRUE(cs.has_value()) << cs.error().text();
    auto ss = fx.sessions.Pop();
    ASSERT_TRUE(ss);
    auto cstream = (*cs)->OpenBidiStream();
    ASSERT_TRUE(cstream.has_value()) << cstream.error().text();
    ASSERT_TRUE((*cstream)->Write(Bytes("ping")));
    auto sstream = ss->AcceptBidiStream(kWait);
    ASSERT_TRUE(sstream.has_value()) << sstream.error().text();
    std::vector<std::uint8_t> got(4);
    ASSERT_TRUE((*sstream)->ReadFull(got));

    ss->Close(9, "done");
    sstream->reset();

    std::uint8_t one;
    auto r = (*cstream)->Read({&one, 1});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrorCode::kPeerClosedSession)) << "round " << round << ": "
                                                             << r.error().text();
    auto pc = (*cs)->PeerClose();
    ASSERT_TRUE(pc.has_value()) << "round " << round;
    EXPECT_EQ(pc->code, 9u);
    EXPECT_EQ(pc->reason, "done");
  }
}

}  // namespace
}  // namespace lunvo::webtransport::h3::testing
