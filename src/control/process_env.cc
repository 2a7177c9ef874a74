#include "process_env.h"

#include <cstdlib>

namespace lunvo::control {

std::string_view PlatformName() {
#if defined(__APPLE__)
#define LUNVO_OS "darwin"
#elif defined(__linux__)
#define LUNVO_OS "linux"
#elif defined(__FreeBSD__)
#define LUNVO_OS "freebsd"
#else
#define LUNVO_OS "unknown"
#endif
#if defined(__x86_64__)
#define LUNVO_ARCH "amd64"
#elif defined(__aarch64__)
#define LUNVO_ARCH "arm64"
#elif defined(__i386__)
#define LUNVO_ARCH "386"
#elif defined(__arm__)
#define LUNVO_ARCH "arm"
#else
#define LUNVO_ARCH "unknown"
#endif
  return LUNVO_OS "/" LUNVO_ARCH;
}

std::string TakeAuthToken() {
  constexpr const char* kTokenVariable = "LUNVO_SIDECAR_AUTH_TOKEN";
  char* v = std::getenv(kTokenVariable);
  std::string token = v ? v : "";
  if (v != nullptr) {
    volatile char* p = v;
    for (std::size_t i = 0; p[i] != '\0'; ++i) p[i] = 0;
  }
  ::unsetenv(kTokenVariable);
  return token;
}

}  // namespace lunvo::control
