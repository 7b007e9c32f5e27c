// The instants the gateway's records carry.
#pragma once

#include <chrono>

namespace fix {

// A wall-clock instant. kZeroTime stands for "never" (printed as
// 0001-01-01T00:00:00Z).
using Time = std::chrono::system_clock::time_point;
inline constexpr Time kZeroTime = Time::min();

}  // namespace fix
