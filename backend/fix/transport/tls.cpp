#include "fix/transport/tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "fix/base/file_read.h"
#include "fix/base/mutex.h"
#include "fix/base/system_error.h"
#include "fix/config.h"

namespace fix {
namespace {

bool isIPLiteral(const std::string& host) {
  in6_addr addr{};
  return inet_pton(AF_INET, host.c_str(), &addr) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &addr) == 1;
}

Error closedError(const char* op) {
  return Error(fmt::format("{}: use of closed network connection", op), Error::Kind::kClosed);
}

// What OpenSSL's I/O goes through: the socket, written with MSG_NOSIGNAL
// (a peer that went away must give an error, not SIGPIPE), and the errno of
// the last failed call kept for the error text. certRequested: the server
// asked for a client certificate and the session has none, which explains
// the refusal that follows.
struct SocketIO {
  int fd = -1;
  int lastErrno = 0;
  bool certRequested = false;
};

int bioRead(BIO* b, char* buf, size_t len, size_t* got) {
  auto* io = static_cast<SocketIO*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t n = ::recv(io->fd, buf, len, 0);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return 1;
    }
    if (n == 0) {
      BIO_set_flags(b, BIO_FLAGS_IN_EOF);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_read(b);
    } else {
      io->lastErrno = errno;
    }
    return 0;
  }
}

int bioWrite(BIO* b, const char* buf, size_t len, size_t* put) {
  auto* io = static_cast<SocketIO*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t n = ::send(io->fd, buf, len, MSG_NOSIGNAL);
    if (n >= 0) {
      *put = static_cast<size_t>(n);
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_write(b);
    } else {
      io->lastErrno = errno;
    }
    return 0;
  }
}

long bioCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    default:
      return 0;
  }
}

const BIO_METHOD* socketBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "fix socket");
    BIO_meth_set_read_ex(m, bioRead);
    BIO_meth_set_write_ex(m, bioWrite);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

// The alerts a server sends when it wants a client certificate that it did
// not get: in the handshake up to TLS 1.2, on the first read after it in
// TLS 1.3.
bool isCertificateRefusal(int reason) {
  return reason == SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED ||
         reason == SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE ||
         reason == SSL_R_SSLV3_ALERT_BAD_CERTIFICATE || reason == SSL_R_TLSV1_ALERT_ACCESS_DENIED;
}

// Turns a failed SSL_* call into one readable error and empties the
// thread's OpenSSL error queue, so that nothing stale leaks into the next
// call's diagnosis.
Error sslError(SSL* ssl, int sslErr, int savedErrno, const char* op) {
  const unsigned long queued = ERR_peek_error();
  ERR_clear_error();
  const bool sslLib = ERR_GET_LIB(queued) == ERR_LIB_SSL;
  if (sslErr == SSL_ERROR_ZERO_RETURN) return Error("EOF", Error::Kind::kClosed);
  if (sslErr == SSL_ERROR_SYSCALL && queued == 0) {
    if (savedErrno == 0) return Error("unexpected EOF", Error::Kind::kClosed);
    return systemError(op, savedErrno, ErrnoStyle::kNetwork, Error::Kind::kClosed);
  }
  if (sslLib && ERR_GET_REASON(queued) == SSL_R_CERTIFICATE_VERIFY_FAILED && ssl != nullptr) {
    return Error(fmt::format("tls: certificate verify failed: {}",
                             X509_verify_cert_error_string(SSL_get_verify_result(ssl))));
  }
  if (sslLib && ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    return Error("unexpected EOF", Error::Kind::kClosed);
  }
  if (sslLib && ssl != nullptr && isCertificateRefusal(ERR_GET_REASON(queued))) {
    const auto* io = static_cast<const SocketIO*>(SSL_get_app_data(ssl));
    if (io != nullptr && io->certRequested) {
      return Error(
          fmt::format("tls: {} (the server asked for a client certificate, and none is set)",
                      ERR_reason_error_string(queued)));
    }
  }
  if (const char* reason = queued != 0 ? ERR_reason_error_string(queued) : nullptr) {
    return Error(fmt::format("tls: {}", reason));
  }
  if (queued != 0) return Error(fmt::format("tls: error {:#x}", queued));
  return Error(fmt::format("tls: {} failed (ssl error {})", op, sslErr));
}

// Certificates, keys and CA files are a few KiB; the cap keeps a wrong path
// from being read into memory.
constexpr size_t kMaxPemBytes = 1 << 20;

struct FreeSsl {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(STACK_OF(X509_INFO) * p) const { sk_X509_INFO_pop_free(p, X509_INFO_free); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, FreeSsl>;
using BioPtr = std::unique_ptr<BIO, FreeSsl>;
using CertPtr = std::unique_ptr<X509, FreeSsl>;
using KeyPtr = std::unique_ptr<EVP_PKEY, FreeSsl>;
using InfosPtr = std::unique_ptr<STACK_OF(X509_INFO), FreeSsl>;

// The reason of the first queued OpenSSL error, and the queue emptied.
std::string takeSslReason() {
  const unsigned long e = ERR_peek_error();
  ERR_clear_error();
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  if (reason != nullptr) return reason;
  return e != 0 ? fmt::format("error {:#x}", e) : "unknown error";
}

// A password callback that gives none: PEM reads must never fall back to
// OpenSSL's own, which prompts on the terminal.
int noPassphrase(char*, int, int, void*) { return -1; }

// The key's passphrase, and what the decoder asked of it.
struct Passphrase {
  const std::string* text;
  bool asked = false;
  bool tooLong = false;
};

int givePassphrase(char* buf, int size, int, void* arg) {
  auto* p = static_cast<Passphrase*>(arg);
  p->asked = true;
  if (p->text->empty()) return -1;
  if (p->text->size() > static_cast<size_t>(size)) {
    p->tooLong = true;
    return -1;
  }
  std::memcpy(buf, p->text->data(), p->text->size());
  return static_cast<int>(p->text->size());
}

BioPtr memoryBio(const std::string& data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// The file's text, with `what` naming it in errors ("tls key file /k.pem:
// No such file or directory").
Result<FileContent> readPem(std::string_view what, const std::string& path) {
  auto file = readRegularFile(path, kMaxPemBytes);
  if (!file) return fail("{} {}", what, file.error());
  return file;
}

// The key file's bytes are the secret itself: wiped once parsed.
struct WipedContent {
  FileContent file;
  ~WipedContent() { OPENSSL_cleanse(file.data.data(), file.data.size()); }
};

Result<KeyPtr> loadKey(const TlsOptions& o) {
  auto read = readPem("tls key file", o.keyFile);
  if (!read) return fail(read.error());
  const WipedContent content{std::move(*read)};
  // As ssh does: a key that others can read is no longer a secret, and a
  // key file that others can write could be replaced.
  if ((content.file.mode & 077) != 0) {
    return fail(
        "tls key file {} has permissions {:04o}: a private key must not be accessible by group "
        "or others (chmod 600 it)",
        o.keyFile, content.file.mode);
  }
  BioPtr bio = memoryBio(content.file.data);
  Passphrase pass{&o.keyPassword};
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, givePassphrase, &pass));
  if (key) {
    ERR_clear_error();
    return key;
  }
  // OpenSSL's reason adds nothing here ("unsupported" for a file without
  // a key): what was asked of the passphrase says what went wrong.
  ERR_clear_error();
  if (pass.tooLong) {
    return fail("tls key file {}: the passphrase is longer than {} bytes", o.keyFile, PEM_BUFSIZE);
  }
  if (pass.asked && o.keyPassword.empty()) {
    return fail("tls key file {} is encrypted, and no passphrase is set", o.keyFile);
  }
  if (pass.asked) return fail("tls key file {}: wrong passphrase", o.keyFile);
  return fail("tls key file {} holds no PEM private key", o.keyFile);
}

// The certificate and its chain, then the key, which must be the
// certificate's.
Result<void> useCertificate(SSL_CTX* ctx, const TlsOptions& o) {
  if (o.certFile.empty() || o.keyFile.empty()) {
    return fail("tls {} file is set without a {} file", o.certFile.empty() ? "key" : "certificate",
                o.certFile.empty() ? "certificate" : "key");
  }
  auto file = readPem("tls certificate file", o.certFile);
  if (!file) return fail(file.error());
  BioPtr bio = memoryBio(file->data);
  CertPtr leaf(PEM_read_bio_X509_AUX(bio.get(), nullptr, noPassphrase, nullptr));
  if (!leaf) {
    ERR_clear_error();
    return fail("tls certificate file {} holds no PEM certificate", o.certFile);
  }
  if (SSL_CTX_use_certificate(ctx, leaf.get()) != 1) {
    return fail("tls certificate file {}: {}", o.certFile, takeSslReason());
  }
  SSL_CTX_clear_chain_certs(ctx);
  while (CertPtr ca{PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)}) {
    if (SSL_CTX_add0_chain_cert(ctx, ca.get()) != 1) {
      return fail("tls certificate file {}: {}", o.certFile, takeSslReason());
    }
    (void)ca.release();  // the context owns it now
  }
  // The loop ends at the end of the file, which OpenSSL queues as "no start
  // line"; anything else is a damaged block.
  const unsigned long last = ERR_peek_last_error();
  if (last != 0 &&
      !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
    return fail("tls certificate file {}: {}", o.certFile, takeSslReason());
  }
  ERR_clear_error();

  auto key = loadKey(o);
  if (!key) return fail(key.error());
  if (X509_check_private_key(leaf.get(), key->get()) != 1) {
    ERR_clear_error();
    return fail("tls certificate file {} does not match the key in {}", o.certFile, o.keyFile);
  }
  if (SSL_CTX_use_PrivateKey(ctx, key->get()) != 1) {
    return fail("tls key file {}: {}", o.keyFile, takeSslReason());
  }
  return {};
}

// The CA file's certificates as the only trusted roots.
Result<void> trustCaFile(SSL_CTX* ctx, const std::string& path) {
  auto file = readPem("tls CA file", path);
  if (!file) return fail(file.error());
  BioPtr bio = memoryBio(file->data);
  InfosPtr infos(PEM_X509_INFO_read_bio(bio.get(), nullptr, noPassphrase, nullptr));
  if (!infos) return fail("tls CA file {}: {}", path, takeSslReason());
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    X509* cert = sk_X509_INFO_value(infos.get(), i)->x509;
    if (cert == nullptr) continue;
    if (X509_STORE_add_cert(store, cert) != 1) {
      return fail("tls CA file {}: {}", path, takeSslReason());
    }
    ++added;
  }
  ERR_clear_error();
  if (added == 0) return fail("tls CA file {} holds no PEM certificate", path);
  return {};
}

std::optional<int> protocolVersion(const std::string& name) {
  if (name == "1.2") return TLS1_2_VERSION;
  if (name == "1.3") return TLS1_3_VERSION;
  return std::nullopt;
}

// Records that the server asked for a certificate the session does not
// have; OpenSSL calls it only then. Presenting none lets the server decide.
int noteCertificateRequest(SSL* ssl, X509**, EVP_PKEY**) {
  if (auto* io = static_cast<SocketIO*>(SSL_get_app_data(ssl))) io->certRequested = true;
  return 0;
}

// A client context with the options applied. A fresh one per connection
// reads the trusted roots and the files anew, so a changed SSL_CERT_FILE
// or a renewed certificate takes effect at the next connect.
Result<CtxPtr> clientContext(const TlsOptions& o) {
  ERR_clear_error();
  std::optional<int> minVersion;
  if (!o.minVersion.empty()) {
    minVersion = protocolVersion(o.minVersion);
    if (!minVersion)
      return fail("tls min version must be \"1.2\" or \"1.3\", not {:?}", o.minVersion);
  }
  if (!o.keyPassword.empty() && o.keyFile.empty()) {
    return fail("a tls key passphrase is set without a key file");
  }
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail(sslError(nullptr, SSL_ERROR_SSL, 0, "setup"));
  if (o.caFile.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      return fail(sslError(nullptr, SSL_ERROR_SSL, 0, "setup"));
    }
  } else if (auto ca = trustCaFile(ctx.get(), o.caFile); !ca) {
    return fail(ca.error());
  }
  if (minVersion && SSL_CTX_set_min_proto_version(ctx.get(), *minVersion) != 1) {
    return fail(sslError(nullptr, SSL_ERROR_SSL, 0, "setup"));
  }
  if (!o.certFile.empty() || !o.keyFile.empty()) {
    if (auto cert = useCertificate(ctx.get(), o); !cert) return fail(cert.error());
  }
  SSL_CTX_set_client_cert_cb(ctx.get(), noteCertificateRequest);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Renegotiation would let a writer consume bytes that the reader waits for.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

// A TLS client session over a TcpStream. sslMu_ guards every SSL_* call
// (an SSL object is not safe for concurrent calls) and is never held while
// waiting on the socket, so the reader and a writer take turns call by
// call. Deadlines are the TCP stream's own.
class TlsStream final : public Stream {
 public:
  explicit TlsStream(std::shared_ptr<TcpStream> tcp) : tcp_(std::move(tcp)) { io_.fd = tcp_->fd(); }
  ~TlsStream() override { SSL_free(ssl_); }
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Sets up the client session for serverName and runs the handshake under
  // the stream's current deadlines.
  Result<void> handshake(SSL_CTX* ctx, const std::string& serverName) {
    if (auto s = setUp(ctx, serverName); !s) return s;
    return drive("handshake", Phase::kHandshake, [](SSL* ssl) { return SSL_connect(ssl); });
  }

  Result<size_t> read(std::span<char> buf) override {
    if (buf.empty()) return size_t{0};
    size_t n = 0;
    auto r = drive("read", Phase::kRead,
                   [&](SSL* ssl) { return SSL_read_ex(ssl, buf.data(), buf.size(), &n); });
    if (!r) return fail(r.error());
    return n;
  }

  Result<void> write(std::string_view data) override {
    MutexLock whole(writeMu_);
    while (!data.empty()) {
      size_t n = 0;
      auto r = drive("write", Phase::kWrite,
                     [&](SSL* ssl) { return SSL_write_ex(ssl, data.data(), data.size(), &n); });
      if (!r) return r;
      data.remove_prefix(n);
    }
    return {};
  }

  void setReadDeadline(Deadline d) override { tcp_->setReadDeadline(d); }
  void setWriteDeadline(Deadline d) override { tcp_->setWriteDeadline(d); }
  void setBusyPoll(bool on) override { tcp_->setBusyPoll(on); }

  void close() override {
    {
      // A best-effort close_notify: the socket is non-blocking, so this
      // never waits, and a writer stuck in poll does not hold sslMu_.
      MutexLock lock(sslMu_);
      if (ssl_ != nullptr && !tcp_->closed() && SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    tcp_->close();
  }

 private:
  enum class Phase { kHandshake, kRead, kWrite };

  Result<void> setUp(SSL_CTX* ctx, const std::string& serverName) {
    MutexLock lock(sslMu_);
    ssl_ = SSL_new(ctx);  // keeps its own reference to the context
    BIO* bio = ssl_ != nullptr ? BIO_new(socketBioMethod()) : nullptr;
    if (bio == nullptr) return fail(sslError(nullptr, SSL_ERROR_SSL, 0, "setup"));
    BIO_set_data(bio, &io_);
    SSL_set_app_data(ssl_, &io_);
    SSL_set_bio(ssl_, bio, bio);
    bool ok;
    if (isIPLiteral(serverName)) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), serverName.c_str()) == 1;
    } else {
      ok = SSL_set_tlsext_host_name(ssl_, serverName.c_str()) == 1 &&
           SSL_set1_host(ssl_, serverName.c_str()) == 1;
    }
    if (!ok) return fail(sslError(ssl_, SSL_ERROR_SSL, 0, "setup"));
    return {};
  }

  // Repeats `step` (one SSL_* call on the SSL object it is given, under
  // sslMu_) until it succeeds, waiting on the socket
  // for what OpenSSL asks for between tries, until the phase's deadline. The
  // deadline is looked up anew on each wait, so a change made by another
  // thread applies to a call already waiting.
  template <typename Step>
  Result<void> drive(const char* op, Phase phase, Step step) {
    for (;;) {
      if (tcp_->closed()) return fail(closedError(op));
      short events = 0;
      {
        MutexLock lock(sslMu_);
        ERR_clear_error();
        io_.lastErrno = 0;
        const int rc = step(ssl_);
        if (rc == 1) return {};
        const int sslErr = SSL_get_error(ssl_, rc);
        if (sslErr == SSL_ERROR_WANT_READ) {
          events = POLLIN;
        } else if (sslErr == SSL_ERROR_WANT_WRITE) {
          events = POLLOUT;
        } else if (tcp_->closed()) {
          ERR_clear_error();
          return fail(closedError(op));
        } else {
          return fail(sslError(ssl_, sslErr, io_.lastErrno, op));
        }
      }
      const bool reading =
          phase == Phase::kRead || (phase == Phase::kHandshake && events == POLLIN);
      auto w = tcp_->waitFor(events, reading ? tcp_->readDeadline() : tcp_->writeDeadline());
      if (!w) return w;
    }
  }

  const std::shared_ptr<TcpStream> tcp_;
  Mutex writeMu_ FIX_ACQUIRED_BEFORE(sslMu_);  // one whole write at a time

  Mutex sslMu_;  // every SSL_* call on ssl_
  SSL* ssl_ FIX_GUARDED_BY(sslMu_) = nullptr;
  SocketIO io_ FIX_GUARDED_BY(sslMu_);  // used by ssl_'s I/O
};

}  // namespace

TlsOptions tlsOptionsOf(const SessionSettings& s) {
  return TlsOptions{.certFile = s.TLSCertFile,
                    .keyFile = s.TLSKeyFile,
                    .keyPassword = s.TLSKeyPassword,
                    .caFile = s.TLSCAFile,
                    .minVersion = s.TLSMinVersion};
}

Result<void> checkTlsOptions(const TlsOptions& options) {
  auto ctx = clientContext(options);
  if (!ctx) return fail(ctx.error());
  return {};
}

Result<std::shared_ptr<Stream>> startTLS(std::shared_ptr<TcpStream> tcp,
                                         const std::string& serverName,
                                         std::chrono::nanoseconds timeout,
                                         const TlsOptions& options) {
  auto ctx = clientContext(options);
  if (!ctx) return fail(ctx.error());
  auto stream = std::make_shared<TlsStream>(tcp);
  tcp->setDeadline(deadlineIn(timeout));
  if (auto h = stream->handshake(ctx->get(), serverName); !h) return fail(h.error());
  tcp->setDeadline(std::nullopt);
  return stream;
}

}  // namespace fix
