// Reading and judging a proxy's answer to HTTP CONNECT. Used by the proxy
// tunnel on the connect task; conn is read with the deadline the caller set.
#pragma once

#include <cstddef>
#include <string>

#include "fix/base/fail.h"
#include "fix/transport/stream.h"

namespace fix {

// The most of a response header block that is read.
inline constexpr size_t kMaxProxyResponse = 8192;

struct ProxyResponse {
  std::string text;  // what was read, up to and including the blank line
  bool complete = false;
};

// Reads the response's header block and not one byte more: what follows
// the blank line already belongs to the counterparty. Stops early when the
// proxy closes or the block outgrows kMaxProxyResponse; a read error before
// any byte arrived, or any other than the end of the stream, is returned.
Result<ProxyResponse> readProxyResponse(Stream& conn);

// Whether the status line carries the code 200 in its place
// ("HTTP/1.1 200 Connection established").
bool tunnelAccepted(const ProxyResponse& resp);

}  // namespace fix
