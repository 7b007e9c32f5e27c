#include "fix/transport/tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "fix/base/mutex.h"
#include "fix/base/system_error.h"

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
// the last failed call kept for the error text.
struct SocketIO {
  int fd = -1;
  int lastErrno = 0;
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
  if (const char* reason = queued != 0 ? ERR_reason_error_string(queued) : nullptr) {
    return Error(fmt::format("tls: {}", reason));
  }
  if (queued != 0) return Error(fmt::format("tls: error {:#x}", queued));
  return Error(fmt::format("tls: {} failed (ssl error {})", op, sslErr));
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
  Result<void> handshake(const std::string& serverName) {
    if (auto s = setUp(serverName); !s) return s;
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

  Result<void> setUp(const std::string& serverName) {
    ERR_clear_error();
    // A fresh context per connection reads the trusted roots anew, so a
    // changed SSL_CERT_FILE takes effect.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
    if (!ctx || SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      return fail(sslError(nullptr, SSL_ERROR_SSL, 0, "setup"));
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // Renegotiation would let a writer consume bytes that the reader waits for.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(ctx.get(),
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    MutexLock lock(sslMu_);
    ssl_ = SSL_new(ctx.get());  // keeps its own reference to the context
    BIO* bio = ssl_ != nullptr ? BIO_new(socketBioMethod()) : nullptr;
    if (bio == nullptr) return fail(sslError(nullptr, SSL_ERROR_SSL, 0, "setup"));
    BIO_set_data(bio, &io_);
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

Result<std::shared_ptr<Stream>> startTLS(std::shared_ptr<TcpStream> tcp,
                                         const std::string& serverName,
                                         std::chrono::nanoseconds timeout) {
  auto stream = std::make_shared<TlsStream>(tcp);
  tcp->setDeadline(deadlineIn(timeout));
  if (auto h = stream->handshake(serverName); !h) return fail(h.error());
  tcp->setDeadline(std::nullopt);
  return stream;
}

}  // namespace fix
