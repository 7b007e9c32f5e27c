// Cutting the inbound byte stream into FIX messages, and checking a
// message's CheckSum and BodyLength. Pure functions; bad wire data is
// reported as an Error value, never thrown.
#pragma once

#include <string_view>
#include <vector>

#include "fix/base/fail.h"

namespace fix {

// Splits data into the complete messages found, in order, followed by the
// leftover bytes (an incomplete message, or trailing bytes with no message
// start) when there are any. Bytes before a message start are dropped. The
// views point into data. `out` is cleared first.
void splitFIXMessages(std::string_view data, std::vector<std::string_view>& out);

// Whether an element of a split is a complete message: it ends with SOH and
// its last field begins with "10=".
bool isCompleteMessage(std::string_view msg);

Result<void> validateChecksum(std::string_view msg);
Result<void> validateBodyLength(std::string_view msg);
// The checksum test, then the body length test; errors are wrapped as
// "checksum validation failed: %v" or "body length validation failed: %v".
Result<void> validateMessage(std::string_view msg);

}  // namespace fix
