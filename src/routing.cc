#include "routing.h"

#include <vector>

namespace lunvo {

std::span<const SessionExtension> DefaultSessionExtensions() {
  static const std::vector<SessionExtension> extensions = {};
  return extensions;
}

}  // namespace lunvo
