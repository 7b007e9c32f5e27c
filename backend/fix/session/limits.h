// Bounds on what the session keeps of the counterparty's bytes.
#pragma once

#include <cstddef>

namespace fix {

// The largest incomplete inbound message carried over between reads.
inline constexpr size_t kMaxInboundMessage = 1 << 20;

}  // namespace fix
