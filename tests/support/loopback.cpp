#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace fix::testing {
namespace {

bool waitReadable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (rc < 0 && errno == EINTR) continue;
    // A hang-up or socket error also makes poll return a positive count, so callers go on to recv
    // and learn of it there.
    return rc > 0;
  }
}

}  // namespace

PeerConn::PeerConn(int fd) : fd_(fd) {}
PeerConn::~PeerConn() { close(); }

void PeerConn::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool PeerConn::send(std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, writing to a peer that has gone would raise SIGPIPE and by default end
    // the test process. One call may take only part of the data, hence the loop.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string PeerConn::recvSome(std::chrono::milliseconds timeout, size_t max) {
  if (!waitReadable(fd_, timeout)) return {};
  std::string buf(max, '\0');
  ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
  if (n <= 0) return {};
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::string PeerConn::recvExactly(size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is checked first because poll takes a negative time-out to mean no limit.
    if (left.count() <= 0 || !waitReadable(fd_, left)) break;
    char buf[4096];
    // Asks for no more than is still missing, so later bytes stay in the socket for the next read.
    // With n = 5000 and 4096 bytes already read, this asks for 904.
    ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

bool PeerConn::waitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !waitReadable(fd_, left)) return false;
    char buf[4096];
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) return true;  // data before the close is drained and ignored
  }
}

Listener::Listener() {
  if (!listen(0)) throw std::runtime_error("listen on loopback failed");
}

Listener::~Listener() { close(); }

bool Listener::listen(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
    close();
    return false;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // Port 0 lets the kernel choose, so the real number is read back; reopen() needs it to bind the
  // same port.
  port_ = ntohs(addr.sin_port);
  return true;
}

void Listener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Listener::reopen() {
  close();
  return listen(port_);
}

std::unique_ptr<PeerConn> Listener::accept(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return nullptr;
  if (!waitReadable(fd_, timeout)) return nullptr;
  int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<PeerConn>(fd);
}

int freeLoopbackPort() {
  Listener l;
  // The listener closes on return, which frees the port for the caller but also for any other
  // process.
  return l.port();
}

}  // namespace fix::testing
