// Reading from a gateway Stream in tests.
#pragma once

#include <chrono>
#include <string>

#include "fix/transport/stream.h"

namespace fix::testing {

// Reads exactly n bytes within the time-out (set as the stream's read
// deadline); a read error fails the current test and returns what came.
std::string readExactly(Stream& s, size_t n,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace fix::testing
