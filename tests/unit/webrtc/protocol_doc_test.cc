// The example frames of docs/protocol.md, checked with the program's own
// codec: each is read with FrameReader, its payload decoded with the
// record decoder and compared with the readable form on the block's first
// line, then encoded again through FrameWriter and compared byte for byte.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "connection_manager.h"
#include "protocol.h"
#include "protocol_records.h"
#include "test_support.h"
#include "unique_fd.h"
#include "write_data_frame.h"

namespace lunvo {
using namespace lunvo::control;
using namespace lunvo::webrtc;
namespace {

using testing_support::Bytes;
using testing_support::WriteDataFrame;
using json = nlohmann::json;

struct DocExample {
  int line = 0;          // of the opening fence, for the failure message
  std::string name;      // the frame type's name
  std::string readable;  // the payload as JSON, or empty
  Bytes frame;
};

// An example block: a line "```frame", a line "NAME {json...}", hex lines,
// a closing fence.
std::vector<DocExample> LoadExamples() {
  std::ifstream in(LUNVO_PROTOCOL_DOC);
  std::vector<DocExample> out;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line != "```frame") continue;
    DocExample ex;
    ex.line = number;
    std::getline(in, line);
    ++number;
    const std::size_t space = line.find(' ');
    ex.name = line.substr(0, space);
    if (space != std::string::npos) ex.readable = line.substr(space + 1);
    while (std::getline(in, line) && line != "```") {
      ++number;
      std::istringstream hex(line);
      std::string byte;
      while (hex >> byte)
        ex.frame.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    }
    ++number;
    out.push_back(std::move(ex));
  }
  return out;
}

const std::vector<DocExample>& Examples() {
  static const std::vector<DocExample> examples = LoadExamples();
  return examples;
}

// The bytes a FrameWriter puts on a connection.
Bytes Written(const std::function<Status(FrameWriter&)>& write) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  UniqueFd a(fds[0]), b(fds[1]);
  FrameWriter writer(a.get());
  EXPECT_TRUE(write(writer));
  a.reset();
  Bytes out;
  std::uint8_t buf[4096];
  for (ssize_t n; (n = ::read(b.get(), buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
  return out;
}

// The frame FrameReader makes of the bytes.
Result<Frame> Read(const Bytes& bytes) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  UniqueFd a(fds[0]), b(fds[1]);
  EXPECT_EQ(::write(a.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  a.reset();
  FrameReader reader(b.get());
  return reader.ReadFrame();
}

json ToJson(const MsgValue& value) {
  return std::visit(
      [](const auto& x) -> json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, MsgFixUint16>) {
          return x.value;
        } else if constexpr (std::is_same_v<T, MsgBinary>) {
          return x.bytes;
        } else if constexpr (std::is_same_v<T, MsgList>) {
          json out = json::array();
          for (const MsgValue& v : x) out.push_back(ToJson(v));
          return out;
        } else if constexpr (std::is_same_v<T, MsgMap>) {
          json out = json::object();
          for (const auto& [k, v] : x) out[k] = ToJson(v);
          return out;
        } else {
          return x;
        }
      },
      value.v);
}

// A payload decoded and encoded again the way the program does it.
using Reencode = std::function<Result<Bytes>(const SharedBytes& payload)>;

template <typename R>
Result<Bytes> ViaRecord(const SharedBytes& payload) {
  auto record = DecodeRecord<R>(payload.span());
  if (!record) return std::unexpected(record.error());
  return EncodeRecord(*record);
}

// The sidecar writes its candidates' data itself, with the index in the
// fixed 16-bit form.
Result<Bytes> ViaLocalSignal(const SharedBytes& payload) {
  auto signal = DecodeRecord<SignalPayload>(payload.span());
  if (!signal) return std::unexpected(signal.error());
  if (signal->signal_type == kSignalCandidate) {
    const MsgValue* index = signal->data.find("sdpMLineIndex");
    const std::int64_t* n = index ? std::get_if<std::int64_t>(&index->v) : nullptr;
    if (!n) return Fail("no integer sdpMLineIndex");
    signal->data = CandidateSignalData(RtcCandidate{
        std::string(signal->data.find("candidate")->text()),
        std::string(signal->data.find("sdpMid")->text()), static_cast<std::uint16_t>(*n)});
  }
  return EncodeRecord(*signal);
}

Result<Bytes> Empty(const SharedBytes& payload) {
  if (!payload.empty()) return Fail("a payload where none is written");
  return Bytes{};
}

const std::map<FrameType, Reencode>& Codecs() {
  static const std::map<FrameType, Reencode> codecs = {
      {FrameType::kConnect, ViaRecord<ConnectPayload>},
      {FrameType::kDisconnect, ViaRecord<DisconnectPayload>},
      {FrameType::kSignalOut, ViaRecord<SignalPayload>},
      {FrameType::kSignalIn, ViaLocalSignal},
      {FrameType::kStatus, ViaRecord<StatusPayload>},
      {FrameType::kPing, Empty},
      {FrameType::kPong, Empty},
      {FrameType::kConfig, ViaRecord<ConfigPayload>},
      {FrameType::kAuth, ViaRecord<AuthPayload>},
      {FrameType::kAuthResult, ViaRecord<AuthResultPayload>},
      {FrameType::kFlow, ViaRecord<FlowPayload>},
      {FrameType::kWtStart, ViaRecord<WTStartPayload>},
      {FrameType::kWtState, ViaRecord<WTStatePayload>},
      {FrameType::kWtSession, ViaRecord<WTSessionPayload>},
      {FrameType::kWtAdmit, ViaRecord<WTAdmitPayload>},
  };
  return codecs;
}

TEST(ProtocolDoc, EveryFrameTypeHasAnExample) {
  std::set<std::string> named;
  for (const DocExample& ex : Examples()) named.insert(ex.name);
  for (int type = 1; type <= 16; ++type) {
    EXPECT_TRUE(named.contains(std::string(FrameTypeName(static_cast<std::uint8_t>(type)))))
        << "no example of " << FrameTypeName(static_cast<std::uint8_t>(type));
  }
}

class DocExampleTest : public testing::TestWithParam<DocExample> {};

TEST_P(DocExampleTest, DecodesAndEncodesBackToTheSameBytes) {
  const DocExample& ex = GetParam();
  SCOPED_TRACE("docs/protocol.md line " + std::to_string(ex.line));
  auto frame = Read(ex.frame);
  ASSERT_TRUE(frame.has_value()) << frame.error().text();
  ASSERT_EQ(FrameTypeName(frame->type), ex.name);
  ASSERT_EQ(frame->payload.size() + 5, ex.frame.size()) << "bytes after the frame";

  Bytes again;
  json decoded;
  if (frame->type == static_cast<std::uint8_t>(FrameType::kData)) {
    auto data = ParseDataFrame(frame->payload);
    ASSERT_TRUE(data.has_value()) << data.error().text();
    decoded = {{"connectionId", data->connection_id}, {"data", std::string(data->data.str())}};
    again = Written(
        [&](FrameWriter& w) { return WriteDataFrame(w, data->connection_id, data->data.span()); });
  } else {
    auto payload = Codecs().at(static_cast<FrameType>(frame->type))(frame->payload);
    ASSERT_TRUE(payload.has_value()) << payload.error().text();
    if (!frame->payload.empty()) {
      auto value = DecodeValue(frame->payload.span());
      ASSERT_TRUE(value.has_value()) << value.error().text();
      decoded = ToJson(*value);
    }
    again = Written([&](FrameWriter& w) { return w.WriteFrame(frame->type, *payload); });
  }
  EXPECT_EQ(again, ex.frame);
  const json readable = ex.readable.empty() ? json() : json::parse(ex.readable);
  EXPECT_EQ(decoded, readable);
}

std::string ExampleName(const testing::TestParamInfo<DocExample>& info) {
  return info.param.name + "_line" + std::to_string(info.param.line);
}

INSTANTIATE_TEST_SUITE_P(Examples, DocExampleTest, testing::ValuesIn(Examples()), ExampleName);

}  // namespace
}  // namespace lunvo
