// The client side of SOCKS5 (RFC 1928) with username/password
// authentication (RFC 1929), CONNECT to an IPv4 address only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "fix/transport/stream.h"

namespace fix {

struct Socks5Target {
  std::string host;  // the counterparty's IPv4 address in text form
  int64_t port = 0;
  std::string username;
  std::string password;
};

// Turns conn (freshly connected to the proxy) into a tunnel to the target.
// The whole exchange has a deadline of `timeout`, cleared on success. On
// failure conn is left open for the caller to close.
Result<void> attemptSocks5(Stream& conn, const Socks5Target& target,
                           std::chrono::nanoseconds timeout);

}  // namespace fix
