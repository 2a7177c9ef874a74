#include "rtc_stack.h"

#include <mutex>

namespace lunvo::webrtc {
namespace {

std::mutex engine_mu;
std::shared_ptr<RtcEngine>& EngineSlot() {
  static std::shared_ptr<RtcEngine> engine;
  return engine;
}

}  // namespace

void SetDefaultRtcEngine(std::shared_ptr<RtcEngine> engine) {
  std::lock_guard lock(engine_mu);
  EngineSlot() = std::move(engine);
}

std::shared_ptr<RtcEngine> DefaultRtcEngine() {
  std::lock_guard lock(engine_mu);
  return EngineSlot();
}

}  // namespace lunvo::webrtc
