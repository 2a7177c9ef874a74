#pragma once

namespace lunvo::testing_rtc {

// True once main has moved the process into a network namespace of its own.
bool& InOwnNamespace();

}  // namespace lunvo::testing_rtc
