// What the process takes from its environment at start: the platform it
// was built for and the host's authentication token.
#pragma once

#include <string>
#include <string_view>

namespace lunvo::control {

// "linux/amd64", "darwin/arm64", ...
std::string_view PlatformName();

// Reads LUNVO_SIDECAR_AUTH_TOKEN and removes it from the environment,
// whether set or not, so nothing the process starts later inherits it. The
// value's bytes are overwritten where they stand first: the kernel shows
// other processes of the same user the environment the process started
// with, from the process's own memory.
std::string TakeAuthToken();

}  // namespace lunvo::control
