// TLS client over an open TCP stream, with OpenSSL. The server's chain is
// verified against the platform's trusted roots (SSL_CERT_FILE and
// SSL_CERT_DIR are honoured); a host name is sent as SNI and must match the
// certificate, an IP address must match one of its IP addresses and sends no
// SNI. Threading as for Stream.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "fix/transport/stream.h"
#include "fix/transport/tcp.h"

namespace fix {

// Runs the client handshake over tcp within `timeout` and returns the TLS
// stream, with no deadline left set. On failure the caller closes tcp.
Result<std::shared_ptr<Stream>> startTLS(std::shared_ptr<TcpStream> tcp,
                                         const std::string& serverName,
                                         std::chrono::nanoseconds timeout);

}  // namespace fix
