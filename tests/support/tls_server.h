// TLS for transport tests: a certificate authority and server certificates
// made with OpenSSL when the test process first asks for them, and a TLS
// acceptor on 127.0.0.1 that serves each connection in a thread of its own.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fix::testing {

struct CertKey {
  std::string certPem;
  std::string keyPem;
};

// The test CA and its certificates. The first call to get() writes the CA
// to a temporary file and points SSL_CERT_FILE (and SSL_CERT_DIR) at it, so
// the gateway's TLS client trusts this CA and nothing else by default.
class TestPki {
 public:
  static const TestPki& get();

  CertKey localhost;       // DNS:localhost and IP:127.0.0.1
  CertKey otherName;       // DNS:other.example only
  CertKey expired;         // localhost and 127.0.0.1, expired a day ago
  CertKey unknownCa;       // localhost and 127.0.0.1, from a CA nobody trusts
  CertKey client;          // client certificate "test client", from the test CA
  CertKey strangerClient;  // "stranger client", from the CA nobody trusts
  // "chained client", from an intermediate CA of the test CA; its PEM holds
  // the certificate, then the intermediate's.
  CertKey chainedClient;
  std::string caPem;  // the test CA's certificate
  std::string caFile;
  std::string unknownCaFile;  // the CA nobody trusts, for a client to trust it by name

  ~TestPki();  // removes the CA file at exit

 private:
  TestPki();
  std::string dir_;
};

enum class KeyFormat { kPkcs8, kTraditional };

// keyPem encrypted with AES-256 under the passphrase: "ENCRYPTED PRIVATE
// KEY" (PKCS #8) or the older "Proc-Type: 4,ENCRYPTED" form.
std::string encryptedKeyPem(const std::string& keyPem, const std::string& passphrase,
                            KeyFormat format);

struct TlsServerOptions {
  // Clients must present a certificate from this CA (PEM); empty: none asked.
  std::string clientCaPem;
  int maxVersion = 0;  // TLS1_2_VERSION caps the server at TLS 1.2; 0: none
};

// Accepts TLS connections with one certificate. After each handshake the
// handler runs with the server side of the session (blocking socket, reads
// bounded by a few seconds); the default handler echoes what it reads until
// the client goes.
class TlsServer {
 public:
  using Handler = std::function<void(SSL*)>;

  explicit TlsServer(const CertKey& cert, Handler handler = echo,
                     const TlsServerOptions& options = {});
  ~TlsServer();  // wakes and joins every connection's thread
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  int port() const { return port_; }
  // The server name (SNI) of the last completed handshake; empty when the
  // client sent none or no handshake has completed.
  std::string lastServerName() const;
  // The common name of the client certificate of the last completed
  // handshake; empty when the client presented none.
  std::string lastClientName() const;
  int handshakes() const { return handshakes_.load(); }

  static void echo(SSL* ssl);
  // Relays each session to 127.0.0.1:port in the clear, both ways, until
  // either side ends: a scripted counterparty behind TLS.
  static Handler relayTo(int port);

 private:
  void acceptLoop();
  void serve(int fd);

  SSL_CTX* ctx_ = nullptr;
  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> handshakes_{0};
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::vector<int> fds_;              // guarded by mu_
  std::vector<std::thread> workers_;  // guarded by mu_
  std::string lastServerName_;        // guarded by mu_
  std::string lastClientName_;        // guarded by mu_
};

}  // namespace fix::testing
