// TLS client over an open TCP stream, with OpenSSL. The server's chain is
// verified against the platform's trusted roots (SSL_CERT_FILE and
// SSL_CERT_DIR are honoured), or against the authorities of a CA file in
// their place; a host name is sent as SNI and must match the certificate,
// an IP address must match one of its IP addresses and sends no SNI. A
// client certificate and key are presented when the server asks for one.
// Threading as for Stream.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "fix/transport/stream.h"
#include "fix/transport/tcp.h"

namespace fix {

struct SessionSettings;

// What a session sets of its TLS client; all empty: no client certificate,
// the system's roots, OpenSSL's lowest version.
struct TlsOptions {
  std::string certFile;     // PEM: the certificate, then any intermediates
  std::string keyFile;      // PEM private key; no access by group or others
  std::string keyPassword;  // decrypts an encrypted key; never logged
  std::string caFile;       // PEM authorities trusted instead of the system's roots
  std::string minVersion;   // "1.2" or "1.3"; empty: OpenSSL's default

  bool empty() const {
    return certFile.empty() && keyFile.empty() && keyPassword.empty() && caFile.empty() &&
           minVersion.empty();
  }
};

// The session's TLS fields as options.
TlsOptions tlsOptionsOf(const SessionSettings& settings);

// Reads and checks every file the options name, as each connect does, and
// fails with the error a connect would fail with: a missing or unreadable
// file, a key file open to group or others, a key that is encrypted with
// no passphrase or another one, a certificate that does not match the key,
// a CA file without certificates, a version that is not "1.2" or "1.3".
Result<void> checkTlsOptions(const TlsOptions& options);

// Runs the client handshake over tcp within `timeout` and returns the TLS
// stream, with no deadline left set. The files are read anew for every
// call, so a renewed certificate is used from the next connect on. On
// failure the caller closes tcp.
Result<std::shared_ptr<Stream>> startTLS(std::shared_ptr<TcpStream> tcp,
                                         const std::string& serverName,
                                         std::chrono::nanoseconds timeout,
                                         const TlsOptions& options = {});

}  // namespace fix
