// A tunnel to the counterparty through the session's proxy: SOCKS5 first,
// then HTTP CONNECT with Basic authorization on a new connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fix/base/timings.h"
#include "fix/transport/tcp.h"

namespace fix {

struct ProxyRoute {
  std::string proxyHost;
  int64_t proxyPort = 0;
  std::string proxyUsername;
  std::string proxyPassword;
  std::string targetHost;
  int64_t targetPort = 0;
  // Ends the exchange at once when cancelled (may be null).
  Cancellation* cancel = nullptr;
};

// The credentials of the Basic scheme for Proxy-Authorization: the Base64
// of "user:password". Empty ones still make a value ("Og==").
std::string basicCredentials(std::string_view user, std::string_view password);

// Opens the tunnel and logs each step. On success the stream has no
// deadline; on failure nothing is left open.
Result<std::shared_ptr<TcpStream>> dialViaHTTPProxy(const ProxyRoute& route,
                                                    const Timings& timings);

}  // namespace fix
