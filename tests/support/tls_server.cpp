/*
 * Issues throwaway certificates and serves TLS on loopback with them. TestPki creates the
 * authorities and leaves once and points OpenSSL's default trust at its own directory. A TlsServer
 * takes one certificate and key, accepts on one thread and gives each connection a worker, which
 * runs the handler once the handshake succeeds. echo() and relayTo() supply such handlers. The
 * open descriptors, the workers and the last names seen are shared under mu_, and the destructor
 * shuts the sockets down to unblock the threads before joining them.
 */
#include "support/tls_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace fix::testing {
namespace {

constexpr long kDay = 24 * 3600;

// One deleter serves all three OpenSSL types by overload; unique_ptr does not call it for null, so
// a failed creation can go straight to check().
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free>;
using CertPtr = std::unique_ptr<X509, Free>;
using BioPtr = std::unique_ptr<BIO, Free>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test pki: ") + what);
}

KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // X509_add_ext stores a copy, so the extension made here is still ours to free.
  check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "extension");
  X509_EXTENSION_free(ext);
}

// Borrowed pointers: the certificate and key must outlive the makeCert() call that uses them.
struct Issuer {
  X509* cert = nullptr;  // null: self-signed
  EVP_PKEY* key = nullptr;
};

// A certificate for `key`, valid from notBefore to notAfter seconds from
// now. A CA certificate when san is empty.
CertPtr makeCert(EVP_PKEY* key, const char* commonName, Issuer issuer, const char* san,
                 long notBefore, long notAfter, const char* usage = "serverAuth") {
  // Kept across calls, so that certificates from the same issuer get different serial numbers.
  static long serial = 1;
  CertPtr cert(X509_new());
  X509* x = cert.get();
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(x, 2) == 1, "version");
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(x), notAfter);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject name has to be filled in before it
  // is copied as the issuer name.
  X509* issuerCert = issuer.cert != nullptr ? issuer.cert : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuerCert));
  // "hash" is computed from the public key set above. "keyid" below copies the issuer's own key
  // identifier, so an issuer needs this extension before it signs others.
  addExtension(x, issuerCert, NID_subject_key_identifier, "hash");
  if (issuer.cert != nullptr) addExtension(x, issuerCert, NID_authority_key_identifier, "keyid");
  if (*san == '\0') {
    addExtension(x, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(x, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(x, issuerCert, NID_basic_constraints, "CA:FALSE");
    addExtension(x, issuerCert, NID_ext_key_usage, usage);
    addExtension(x, issuerCert, NID_subject_alt_name, san);
  }
  EVP_PKEY* signer = issuer.key != nullptr ? issuer.key : key;
  // Signing comes last because the signature covers every field and extension set above. X509_sign
  // returns the signature's length, hence the test for more than zero.
  check(X509_sign(x, signer, EVP_sha256()) > 0, "signing");
  return cert;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The memory belongs to the BIO and has no terminating NUL, so it is copied by length before the
  // BIO is freed.
  return std::string(data, static_cast<size_t>(len));
}

std::string certPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
  return bioText(bio.get());
}

std::string keyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "key PEM");
  return bioText(bio.get());
}

CertKey leaf(Issuer issuer, const char* san, long notBefore, long notAfter) {
  KeyPtr key = newKey();
  CertPtr cert = makeCert(key.get(), "test server", issuer, san, notBefore, notAfter);
  return {certPem(cert.get()), keyPem(key.get())};
}

// The alternative name must not be empty, or makeCert() would make a CA certificate. The
// clientAuth usage is what a server checks for in a client's certificate.
CertKey clientLeaf(Issuer issuer, const char* commonName) {
  KeyPtr key = newKey();
  CertPtr cert =
      makeCert(key.get(), commonName, issuer, "DNS:desk.example", -kDay, 30 * kDay, "clientAuth");
  return {certPem(cert.get()), keyPem(key.get())};
}

std::string commonName(X509* cert) {
  // Zeroed, so a certificate without a common name gives an empty string; a name over 255 bytes is
  // cut.
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return buf;
}

}  // namespace

TestPki::TestPki() {
  KeyPtr caKey = newKey();
  CertPtr ca = makeCert(caKey.get(), "FIX Test CA", {}, "", -kDay, 30 * kDay);
  KeyPtr strangerKey = newKey();
  CertPtr stranger = makeCert(strangerKey.get(), "Unknown Test CA", {}, "", -kDay, 30 * kDay);

  const Issuer trusted{ca.get(), caKey.get()};
  const char* local = "DNS:localhost,IP:127.0.0.1";
  localhost = leaf(trusted, local, -kDay, 30 * kDay);
  otherName = leaf(trusted, "DNS:other.example", -kDay, 30 * kDay);
  // Valid from 30 days ago until one day ago: the name and issuer are the same as for `localhost`,
  // so only the dates make it fail.
  expired = leaf(trusted, local, -30 * kDay, -kDay);
  unknownCa = leaf({stranger.get(), strangerKey.get()}, local, -kDay, 30 * kDay);
  client = clientLeaf(trusted, "test client");
  KeyPtr intermediateKey = newKey();
  CertPtr intermediate =
      makeCert(intermediateKey.get(), "FIX Test Intermediate CA", trusted, "", -kDay, 30 * kDay);
  chainedClient = clientLeaf({intermediate.get(), intermediateKey.get()}, "chained client");
  // The leaf stays first and its issuer follows, the order a PEM chain needs. A verifier that
  // knows only the root needs the intermediate to link the two.
  chainedClient.certPem += certPem(intermediate.get());
  strangerClient = clientLeaf({stranger.get(), strangerKey.get()}, "stranger client");
  caPem = certPem(ca.get());

  dir_ = (std::filesystem::temp_directory_path() / "fix-pki-XXXXXX").string();
  // mkdtemp writes the final name into dir_ itself, so the paths below must be built after it.
  check(::mkdtemp(dir_.data()) != nullptr, "temporary directory");
  caFile = dir_ + "/ca.pem";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // environment names it.
  std::ofstream(caFile) << caPem;
  // Outside SSL_CERT_DIR's reach: its name is not the hash OpenSSL looks up.
  unknownCaFile = dir_ + "/unknown-ca.pem";
  std::ofstream(unknownCaFile) << certPem(stranger.get());
  ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir_.c_str(), 1);  // no system roots either
}

TestPki::~TestPki() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

const TestPki& TestPki::get() {
  // Built on the first call, which also changes the process environment; code that loads OpenSSL's
  // default trust paths has to run after that.
  static const TestPki pki;
  return pki;
}

std::string encryptedKeyPem(const std::string& keyPem, const std::string& passphrase,
                            KeyFormat format) {
  BioPtr in(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "key to encrypt");
  BioPtr out(BIO_new(BIO_s_mem()));
  auto* pass = const_cast<char*>(passphrase.c_str());
  const int len = static_cast<int>(passphrase.size());
  // PKCS#8 gives an "ENCRYPTED PRIVATE KEY" block; the traditional form keeps the key type in its
  // label and puts the cipher in PEM header lines.
  const bool written =
      format == KeyFormat::kPkcs8
          ? PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), EVP_aes_256_cbc(), pass, len,
                                          nullptr, nullptr) == 1
          : PEM_write_bio_PrivateKey_traditional(out.get(), key.get(), EVP_aes_256_cbc(),
                                                 reinterpret_cast<unsigned char*>(pass), len,
                                                 nullptr, nullptr) == 1;
  check(written, "encrypted key PEM");
  return bioText(out.get());
}

TlsServer::TlsServer(const CertKey& cert, Handler handler, const TlsServerOptions& options)
    : handler_(std::move(handler)) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (options.maxVersion != 0) SSL_CTX_set_max_proto_version(ctx_, options.maxVersion);
  if (!options.clientCaPem.empty()) {
    BioPtr caBio(
        BIO_new_mem_buf(options.clientCaPem.data(), static_cast<int>(options.clientCaPem.size())));
    CertPtr ca(PEM_read_bio_X509(caBio.get(), nullptr, nullptr, nullptr));
    check(ca && X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca.get()) == 1, "client CA");
    // The second flag matters: with SSL_VERIFY_PEER alone, a client that sends no certificate
    // would still complete the handshake.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  BioPtr certBio(BIO_new_mem_buf(cert.certPem.data(), static_cast<int>(cert.certPem.size())));
  BioPtr keyBio(BIO_new_mem_buf(cert.keyPem.data(), static_cast<int>(cert.keyPem.size())));
  CertPtr x509(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  // The context takes its own references, so the local pointers may free theirs. With the
  // certificate set first, a private key that does not belong to it is refused here.
  check(x509 && key && SSL_CTX_use_certificate(ctx_, x509.get()) == 1 &&
            SSL_CTX_use_PrivateKey(ctx_, key.get()) == 1,
        "server certificate");

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in `addr` is zero, so the kernel picks a free one and getsockname() writes it back.
  // Clients can connect from here on, as the backlog holds them until the acceptor runs.
  check(::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(listenFd_, 16) == 0 &&
            ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0,
        "listen");
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TlsServer::~TlsServer() {
  // Set before the shutdown, so that the accept loop sees it when its accept fails. Joining the
  // acceptor first means that no descriptor or worker is added while the rest is taken down.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);  // wakes accept()
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joined without mu_, because each worker takes it at the end of serve() and would deadlock
  // otherwise. ctx_ is freed only after the last of them.
  for (auto& t : workers) t.join();
  ::close(listenFd_);
  SSL_CTX_free(ctx_);
}

std::string TlsServer::lastServerName() const {
  std::lock_guard lock(mu_);
  return lastServerName_;
}

std::string TlsServer::lastClientName() const {
  std::lock_guard lock(mu_);
  return lastClientName_;
}

void TlsServer::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    // Held for both additions, so a worker that finishes at once cannot remove its descriptor
    // until its thread is stored too. Ended threads stay in workers_ until the destructor joins
    // them.
    std::lock_guard lock(mu_);
    fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void TlsServer::serve(int fd) {
  // A client that went away must not end the test process: SIGPIPE from
  // this thread's writes stays blocked (and is dropped with the thread).
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  // Limits each blocking read or write to five seconds, so a silent client cannot hold the worker
  // in the handshake.
  timeval bound{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    // A borrowed pointer, not freed here. It is null unless the client sent a certificate, which
    // the server requests only when a client CA is configured.
    X509* peer = SSL_get0_peer_certificate(ssl);
    {
      std::lock_guard lock(mu_);
      lastServerName_ = sni != nullptr ? sni : "";
      lastClientName_ = peer != nullptr ? commonName(peer) : "";
    }
    // Raised after the names are stored and before the handler runs, so it does not wait for the
    // connection to end.
    ++handshakes_;
    handler_(ssl);
  } else {
    // The alert is on its way to the client: wait for the client to close
    // (bounded by the receive time-out) instead of closing with its bytes
    // unread, which would reset the connection and could lose the alert.
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  }
  // Leaves the socket open, since SSL_set_fd does not hand over ownership; the descriptor is
  // closed below.
  SSL_free(ssl);
  ERR_clear_error();
  // Under mu_, so that the destructor never shuts down a descriptor that
  // has been closed and reused.
  std::lock_guard lock(mu_);
  std::erase(fds_, fd);
  ::close(fd);
}

void TlsServer::echo(SSL* ssl) {
  char buf[16384];
  for (;;) {
    int n = SSL_read(ssl, buf, sizeof buf);
    // Ends on the client's close, on an error, or when the receive time-out passes without data.
    if (n <= 0) return;
    if (SSL_write(ssl, buf, n) <= 0) return;
  }
}

}  // namespace fix::testing

namespace fix::testing {
namespace {

// Copies bytes both ways between the TLS session and a plain socket until
// either side ends. One thread: the SSL object is used from here alone.
void pump(SSL* ssl, int plain) {
  // Non-blocking, so that draining the TLS side stops when it runs dry and does not hold up bytes
  // waiting on the plain side.
  const int tlsFd = SSL_get_fd(ssl);
  ::fcntl(tlsFd, F_SETFL, ::fcntl(tlsFd, F_GETFL) | O_NONBLOCK);
  char buf[16384];
  for (;;) {
    pollfd fds[2] = {{tlsFd, POLLIN, 0}, {plain, POLLIN, 0}};
    // SSL_pending: bytes already decrypted wait in OpenSSL, not the socket.
    if (SSL_pending(ssl) == 0 && ::poll(fds, 2, 30000) <= 0) return;
    // When decrypted bytes were pending, poll() was skipped and both revents are still zero; the
    // plain side then gets its turn on the next round.
    if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      for (;;) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0) {
          if (::send(plain, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
          continue;
        }
        // WANT_READ only means that no complete record is there yet; any other result ends the
        // relay.
        if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) return;
        break;
      }
    }
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::recv(plain, buf, sizeof buf, 0);
      if (n <= 0) return;
      for (int off = 0; off < n;) {
        // After WANT_WRITE OpenSSL expects the same call again; `off` and `buf` are unchanged
        // then, so the retry repeats it exactly.
        const int w = SSL_write(ssl, buf + off, static_cast<int>(n) - off);
        if (w > 0) {
          off += w;
          continue;
        }
        if (SSL_get_error(ssl, w) != SSL_ERROR_WANT_WRITE) return;
        pollfd out{tlsFd, POLLOUT, 0};
        if (::poll(&out, 1, 5000) <= 0) return;
      }
    }
  }
}

}  // namespace

TlsServer::Handler TlsServer::relayTo(int port) {
  // Captures the port by value, so the handler may outlive this call. Each TLS connection gets a
  // plain connection of its own, and when that is refused the handler returns without relaying
  // anything.
  return [port](SSL* ssl) {
    const int plain = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(plain, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) pump(ssl, plain);
    ::close(plain);
  };
}

}  // namespace fix::testing
