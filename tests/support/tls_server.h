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
// the gateway's TLS client trusts this CA and nothing else.
class TestPki {
 public:
  static const TestPki& get();

  CertKey localhost;  // DNS:localhost and IP:127.0.0.1
  CertKey otherName;  // DNS:other.example only
  CertKey expired;    // localhost and 127.0.0.1, expired a day ago
  CertKey unknownCa;  // localhost and 127.0.0.1, from a CA nobody trusts
  std::string caFile;

  ~TestPki();  // removes the CA file at exit

 private:
  TestPki();
  std::string dir_;
};

// Accepts TLS connections with one certificate. After each handshake the
// handler runs with the server side of the session (blocking socket, reads
// bounded by a few seconds); the default handler echoes what it reads until
// the client goes.
class TlsServer {
 public:
  using Handler = std::function<void(SSL*)>;

  explicit TlsServer(const CertKey& cert, Handler handler = echo);
  ~TlsServer();  // wakes and joins every connection's thread
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  int port() const { return port_; }
  // The server name (SNI) of the last completed handshake; empty when the
  // client sent none or no handshake has completed.
  std::string lastServerName() const;
  int handshakes() const { return handshakes_.load(); }

  static void echo(SSL* ssl);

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
};

}  // namespace fix::testing
