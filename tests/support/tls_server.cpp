/*
 * Issues test certificates in memory and serves TLS with them on loopback. TestPki makes two CAs,
 * signs the server certificates and puts just the first CA where OpenSSL's default lookup finds
 * it. TlsServer loads one certificate and hands each accepted socket to a thread that does the
 * handshake and then runs the handler. mu_ guards what the acceptor, those threads and the
 * destructor share. The destructor joins the acceptor first, so no thread is added once it
 * collects the rest.
 */
#include "support/tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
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

// One deleter serves all three pointer types: the overload picks the matching OpenSSL free
// function.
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

// Adds an extension given in OpenSSL's configuration syntax. Values such as "hash" and "keyid" are
// computed from the certificates in the context, so the public key must be set before this is
// called.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr && X509_add_ext(cert, ext, -1) == 1, "extension");
  // X509_add_ext stored a copy, so this object is still ours to free.
  X509_EXTENSION_free(ext);
}

// Borrowed pointers: the owner must keep both alive until makeCert returns.
struct Issuer {
  X509* cert = nullptr;  // null: self-signed
  EVP_PKEY* key = nullptr;
};

// A certificate for `key`, valid from notBefore to notAfter seconds from
// now. A CA certificate when san is empty.
CertPtr makeCert(EVP_PKEY* key, const char* commonName, Issuer issuer, const char* san,
                 long notBefore, long notAfter) {
  // Gives each certificate its own serial number. No lock is needed, as the calls come from the
  // TestPki constructor, which get() runs once.
  static long serial = 1;
  CertPtr cert(X509_new());
  X509* x = cert.get();
  // The version field counts from zero: 2 means X.509 v3, which extensions need.
  check(X509_set_version(x, 2) == 1, "version");
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), notBefore);
  X509_gmtime_adj(X509_getm_notAfter(x), notAfter);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // A self-signed certificate names itself as issuer, so its subject must be filled in before this
  // point.
  X509* issuerCert = issuer.cert != nullptr ? issuer.cert : x;
  X509_set_issuer_name(x, X509_get_subject_name(issuerCert));
  addExtension(x, issuerCert, NID_subject_key_identifier, "hash");
  // keyid copies the issuer's subject key identifier, which the CA received when it was made.
  if (issuer.cert != nullptr) addExtension(x, issuerCert, NID_authority_key_identifier, "keyid");
  if (*san == '\0') {
    addExtension(x, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(x, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(x, issuerCert, NID_basic_constraints, "CA:FALSE");
    addExtension(x, issuerCert, NID_ext_key_usage, "serverAuth");
    addExtension(x, issuerCert, NID_subject_alt_name, san);
  }
  EVP_PKEY* signer = issuer.key != nullptr ? issuer.key : key;
  // The signature covers the fields and extensions set above, so signing comes last. X509_sign
  // returns the signature's size, hence the test for more than zero.
  check(X509_sign(x, signer, EVP_sha256()) > 0, "signing");
  return cert;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The memory belongs to the BIO, so the text is copied out before the caller frees it.
  long len = BIO_get_mem_data(bio, &data);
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

}  // namespace

TestPki::TestPki() {
  KeyPtr caKey = newKey();
  CertPtr ca = makeCert(caKey.get(), "FIX Test CA", {}, "", -kDay, 30 * kDay);
  // This CA is never written to caFile, so a chain that ends in it has an unknown root.
  KeyPtr strangerKey = newKey();
  CertPtr stranger = makeCert(strangerKey.get(), "Unknown Test CA", {}, "", -kDay, 30 * kDay);

  const Issuer trusted{ca.get(), caKey.get()};
  const char* local = "DNS:localhost,IP:127.0.0.1";
  localhost = leaf(trusted, local, -kDay, 30 * kDay);
  otherName = leaf(trusted, "DNS:other.example", -kDay, 30 * kDay);
  // Valid from 30 days ago until one day ago. Names and CA match those of localhost, so the dates
  // alone can make a client refuse it.
  expired = leaf(trusted, local, -30 * kDay, -kDay);
  unknownCa = leaf({stranger.get(), strangerKey.get()}, local, -kDay, 30 * kDay);

  dir_ = (std::filesystem::temp_directory_path() / "fix-pki-XXXXXX").string();
  check(::mkdtemp(dir_.data()) != nullptr, "temporary directory");
  caFile = dir_ + "/ca.pem";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // environment names it.
  std::ofstream(caFile) << certPem(ca.get());
  ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir_.c_str(), 1);  // no system roots either
}

TestPki::~TestPki() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

const TestPki& TestPki::get() {
  // The function-local static is built once, even with concurrent first calls, and destroyed at
  // exit.
  static const TestPki pki;
  return pki;
}

TlsServer::TlsServer(const CertKey& cert, Handler handler) : handler_(std::move(handler)) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  BioPtr certBio(BIO_new_mem_buf(cert.certPem.data(), static_cast<int>(cert.certPem.size())));
  BioPtr keyBio(BIO_new_mem_buf(cert.keyPem.data(), static_cast<int>(cert.keyPem.size())));
  CertPtr x509(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  // The context takes its own references, so the local pointers may free theirs on return.
  check(x509 && key && SSL_CTX_use_certificate(ctx_, x509.get()) == 1 &&
            SSL_CTX_use_PrivateKey(ctx_, key.get()) == 1,
        "server certificate");

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 lets the kernel choose a free port, and getsockname reads the choice back into addr.
  check(::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(listenFd_, 16) == 0 &&
            ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0,
        "listen");
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop and its workers use the context and the listening socket.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TlsServer::~TlsServer() {
  // Set before the shutdown, so that the loop sees it when accept fails and returns instead of
  // trying again.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);  // wakes accept()
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Ends reads and writes that are still blocked. The descriptors stay open, as each thread
    // closes its own.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    // Taken out so that the joins run without mu_: serve locks it at its end, and joining under
    // the lock would deadlock.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listenFd_);
  SSL_CTX_free(ctx_);
}

std::string TlsServer::lastServerName() const {
  std::lock_guard lock(mu_);
  return lastServerName_;
}

void TlsServer::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mu_);
    // Listed before its thread starts, so that the thread's erase at the end finds it.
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
  // Five seconds for each socket read or write, so a silent client cannot hold the thread, and
  // with it the destructor, for good.
  timeval bound{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    {
      std::lock_guard lock(mu_);
      // The name belongs to the SSL object, so it is copied before that is freed.
      lastServerName_ = sni != nullptr ? sni : "";
    }
    // Counted after the name is stored: a test that sees the count rise for its connection can
    // read the name that goes with it.
    ++handshakes_;
    handler_(ssl);
  }
  // SSL_set_fd leaves the descriptor with the caller, so it is still open here and is closed
  // below.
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
    // Covers a close by the client, an error and the receive time-out alike.
    if (n <= 0) return;
    if (SSL_write(ssl, buf, n) <= 0) return;
  }
}

}  // namespace fix::testing
