// What every outgoing application request shares: the checks of what a
// caller puts into it, made before it takes a number (the session checks,
// the send and the request IDs are GatewayImpl's, in requests.cpp). A value goes into a tag=value
// field as it is, so a byte that ends or splits a field (SOH, '=') or any other control byte would
// let it add fields of its own. Pure functions.
#pragma once

#include <string_view>

#include "fix/base/error.h"

namespace fix {

// Fails with "invalid <what>: <value> (...)" when the value holds SOH, '='
// or another control byte (below 0x20, or 0x7f). An empty value passes.
Result<void> checkFieldText(std::string_view what, std::string_view value);

// The same, and an empty symbol fails with "invalid symbol: empty".
Result<void> checkSymbol(std::string_view symbol);

// A quantity or price must be a finite number above 0: "<what> must be
// positive: <value>" or "<what> must be finite: <value>".
Result<void> checkPositive(std::string_view what, double value);

}  // namespace fix
