/*
 * Dials TCP connections and moves bytes over non-blocking sockets, waiting in poll only when a
 * system call cannot proceed. read and write try recv or send first and, on EAGAIN, go through
 * waitFor and then try again, so the real outcome comes from the call and not from poll. Deadlines
 * are atomics that other threads may change, and closed_ is checked on every round so that close
 * ends a loop. dialTCP puts each new socket into a TcpStream before connecting, then uses the same
 * waitFor to await the connection.
 */
#include "fix/transport/tcp.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "fix/base/system_error.h"
#include "fix/base/wait_strategy.h"

namespace fix {
namespace {

using Clock = std::chrono::steady_clock;

// Zero means no deadline, so a time point at or before the clock's epoch is stored as 1 and still
// counts as long past.
int64_t toNs(Deadline d) { return d ? std::max<int64_t>(1, d->time_since_epoch().count()) : 0; }
Deadline fromNs(int64_t ns) {
  if (ns == 0) return std::nullopt;
  return Clock::time_point(Clock::duration(ns));
}

Error timeoutError(const char* op) {
  return Error(fmt::format("{}: i/o timeout", op), Error::Kind::kTimeout);
}
Error closedError(const char* op) {
  return Error(fmt::format("{}: use of closed network connection", op), Error::Kind::kClosed);
}

// Milliseconds for poll() until the deadline; -1 waits without limit.
int pollTimeout(Deadline d) {
  if (!d) return -1;
  // Rounded up: with 0.3 ms left, rounding down would give 0 and make waitFor spin until the
  // deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - Clock::now()).count();
  if (left <= 0) return 0;
  // The cap keeps the value within int. A poll that ends at the cap before the deadline is simply
  // repeated by waitFor.
  return left > 1000000 ? 1000000 : static_cast<int>(left);
}

}  // namespace

TcpStream::TcpStream(int fd) : fd_(fd) {}

TcpStream::~TcpStream() { ::close(fd_); }

// A waitFor already running keeps the deadline it was passed; a new value counts from the next
// time the stream looks it up.
void TcpStream::setReadDeadline(Deadline d) { readDeadlineNs_.store(toNs(d)); }
void TcpStream::setWriteDeadline(Deadline d) { writeDeadlineNs_.store(toNs(d)); }
Deadline TcpStream::readDeadline() const { return fromNs(readDeadlineNs_.load()); }
Deadline TcpStream::writeDeadline() const { return fromNs(writeDeadlineNs_.load()); }

void TcpStream::close() {
  // shutdown wakes a thread blocked in poll on this socket; the descriptor
  // itself is closed by the destructor, once no thread can still use it.
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

Result<void> TcpStream::waitFor(short events, Deadline deadline) {
  // Only reads spin: a write waits for the peer to drain its buffer.
  const bool spin = (events & POLLIN) != 0 && busyPoll_.load(std::memory_order_relaxed);
  for (;;) {
    if (closed_.load()) return fail(closedError(events & POLLIN ? "read" : "write"));
    pollfd p{fd_, events, 0};
    int timeout = spin ? 0 : pollTimeout(deadline);
    int rc = ::poll(&p, 1, timeout);
    // Error and hang-up conditions also end up here as success; the caller's next system call
    // reports them.
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return fail(systemError("poll", errno, ErrnoStyle::kNetwork));
    if (rc == 0 && deadline && Clock::now() >= *deadline)
      return fail(timeoutError(events & POLLIN ? "read" : "write"));
    if (spin) cpuRelax();
  }
}

Result<size_t> TcpStream::read(std::span<char> buf) {
  for (;;) {
    if (closed_.load()) return fail(closedError("read"));
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      // After a local close, shutdown makes recv return 0 as well, so the flag tells that apart
      // from the peer ending the stream.
      if (closed_.load()) return fail(closedError("read"));
      return fail(Error("EOF", Error::Kind::kClosed));
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return fail(systemError("read", errno, ErrnoStyle::kNetwork, Error::Kind::kClosed));
    }
    if (busyPoll_.load(std::memory_order_relaxed)) {
      // Straight back to recv: a poll in between would cost a second system
      // call per message.
      if (const Deadline d = readDeadline(); d && Clock::now() >= *d) {
        return fail(timeoutError("read"));
      }
      cpuRelax();
      continue;
    }
    if (auto w = waitFor(POLLIN, readDeadline()); !w) return fail(w.error());
  }
}

Result<void> TcpStream::write(std::string_view data) {
  // Held across the waits too, so a send that took only part of the data cannot be followed by
  // another writer's bytes. After an error, part of data may already have been sent.
  MutexLock lock(writeMu_);
  while (!data.empty()) {
    if (closed_.load()) return fail(closedError("write"));
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return fail(systemError("write", errno, ErrnoStyle::kNetwork, Error::Kind::kClosed));
    }
    if (auto w = waitFor(POLLOUT, writeDeadline()); !w) return fail(w.error());
  }
  return {};
}

void TcpStream::applySessionTuning() {
  int one = 1;
  int rcvbuf = 131072;
  int sndbuf = 65536;
  // Used twice below: as the idle time before the first probe and as the gap between probes.
  int idle = 30;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  ::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

Result<std::shared_ptr<TcpStream>> dialTCP(const std::string& host, int64_t port,
                                           std::chrono::nanoseconds timeout, Cancellation* cancel) {
  const auto deadline = Clock::now() + timeout;
  const std::string addr = fmt::format("{}:{}", host, port);
  if (port < 0 || port > 65535) return fail("dial tcp {}: invalid port", addr);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    hints.ai_flags = 0;  // AI_ADDRCONFIG hides loopback-only hosts on some machines
    rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  }
  if (rc != 0) return fail("dial tcp {}: lookup {}: {}", addr, host, gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, ::freeaddrinfo);

  Error lastError("no addresses");
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastError = systemError("", errno, ErrnoStyle::kNetwork);
      continue;
    }
    auto stream = std::make_shared<TcpStream>(fd);
    // Tracked before connect, so a cancel during the attempt closes the stream and wakes the wait.
    // If already cancelled, track closes it here and waitFor fails at once.
    if (cancel) cancel->track(stream);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return stream;
    if (errno != EINPROGRESS) {
      lastError = systemError("connect", errno, ErrnoStyle::kNetwork);
      continue;
    }
    auto w = stream->waitFor(POLLOUT, deadline);
    if (!w) {
      if (w.error().isTimeout()) {
        // The deadline is shared by all addresses: with 5 s in total, a first address that never
        // answers uses it all, and nothing is left for the next.
        return fail(Error(fmt::format("dial tcp {}: i/o timeout", addr), Error::Kind::kTimeout));
      }
      lastError = w.error();
      continue;
    }
    // Writable only means that the connect has finished; SO_ERROR tells whether it succeeded, for
    // example 0 or ECONNREFUSED.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) return stream;
    lastError = systemError("connect", err, ErrnoStyle::kNetwork);
  }
  return fail("dial tcp {}: {}", addr, lastError);
}

}  // namespace fix
