#include "session.h"

#include <cstdio>
#include <new>

#include "log.h"
#include "protocol_records.h"

namespace lunvo {
namespace {

std::string HexType(std::uint8_t type) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", type);
  return buf;
}

void HandlePing(FrameWriter& writer) {
  (void)writer.WriteFrame(FrameType::kPong, {});  // a failed PONG is not reported
}

// Handles one frame; running out of memory on the way ends the session
// instead of the process.
Status DispatchFrame(SessionContext& session, const Frame& frame) {
  try {
    session.Dispatch(frame);
    return {};
  } catch (const std::bad_alloc&) {
    return Fail("out of memory handling a frame of type " + HexType(frame.type));
  }
}

}  // namespace

void TeardownList::RunAll() {
  while (!actions_.empty()) {
    auto action = std::move(actions_.back());
    actions_.pop_back();
    action();
  }
}

FrameHandler SessionContext::Handle(FrameType type, FrameHandler handler) {
  return std::exchange(handlers_[static_cast<std::uint8_t>(type)], std::move(handler));
}

void SessionContext::Dispatch(const Frame& frame) {
  if (const FrameHandler& h = handlers_[frame.type]) {
    h(frame);
    return;
  }
  log::Warn("Unknown message type", {{"type", HexType(frame.type)}});
}

bool TokensEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from turning the loop into an early exit.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

void sendAuthResult(FrameWriter& writer, bool success, std::string_view error) {
  AuthResultPayload result{success, std::string(error)};
  (void)writer.WriteFrame(FrameType::kAuthResult, EncodeRecord(result));
}

bool authenticateClient(FrameReader& reader, FrameWriter& writer, const std::string& auth_token) {
  auto frame = reader.ReadFrame();
  if (!frame) {
    log::Error("Error reading auth frame", {{"error", frame.error()}});
    return false;
  }
  if (frame->type != static_cast<std::uint8_t>(FrameType::kAuth)) {
    log::Error("First frame must be AUTH", {{"got", HexType(frame->type)}});
    sendAuthResult(writer, false, "first frame must be AUTH");
    return false;
  }
  auto auth = DecodeFrameRecord<AuthPayload>(*frame);
  if (!auth) {
    log::Error("Error decoding AUTH payload", {{"error", auth.error()}});
    sendAuthResult(writer, false, "invalid AUTH payload");
    return false;
  }
  if (!TokensEqual(auth->token, auth_token)) {
    log::Error("Authentication failed: invalid token");
    sendAuthResult(writer, false, "invalid token");
    return false;
  }
  log::Info("Client authenticated successfully");
  sendAuthResult(writer, true, "");
  return true;
}

void handleConnection(UniqueFd conn, const std::string& auth_token,
                      std::span<const SessionExtension> extensions) {
  FrameWriter writer(conn.get());
  FrameReader reader(conn.get(), &HostPayloadRules());
  // Declared after the writer so that every teardown action, which may still
  // send frames, runs while the writer exists. Closing the connection is
  // registered first and so runs last.
  TeardownList teardown;
  teardown.Add([&conn] { conn.reset(); });

  if (!auth_token.empty() && !authenticateClient(reader, writer, auth_token)) return;

  SessionContext session(writer, teardown);
  session.Handle(FrameType::kPing, [&writer](const Frame&) { HandlePing(writer); });
  session.Handle(FrameType::kAuth, [](const Frame&) {
    log::Warn("Received AUTH frame after already authenticated, ignoring");
  });
  for (const SessionExtension& extend : extensions) extend(session);

  for (;;) {
    auto frame = reader.ReadFrame();
    if (!frame) {
      log::Error("Error reading frame", {{"error", frame.error()}});
      break;
    }
    if (auto st = DispatchFrame(session, *frame); !st) {
      log::Error("Error handling frame", {{"error", st.error()}});
      break;
    }
  }
  // The teardown starts now: from here writes to the host give up in time.
  writer.SetDeadline(std::chrono::steady_clock::now() + kTeardownWriteTime);
}

}  // namespace lunvo
