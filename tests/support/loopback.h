// Loopback sockets for tests: a listener on 127.0.0.1 with an accept that
// has a deadline, and a blocking-with-deadline peer connection to script
// what a counterparty or proxy sends.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace fix::testing {

using namespace std::chrono_literals;

// One accepted connection, seen from the test's side.
class PeerConn {
 public:
  explicit PeerConn(int fd);
  ~PeerConn();
  PeerConn(const PeerConn&) = delete;
  PeerConn& operator=(const PeerConn&) = delete;

  bool send(std::string_view data);
  // Reads what arrives within the time-out (at most `max` bytes); empty on
  // time-out or end of stream.
  std::string recvSome(std::chrono::milliseconds timeout = 5s, size_t max = 65536);
  // Reads exactly n bytes, or fewer when the time-out or end of stream comes first.
  std::string recvExactly(size_t n, std::chrono::milliseconds timeout = 5s);
  // Whether the other side closed (end of stream or reset) within the time-out.
  bool waitClosed(std::chrono::milliseconds timeout = 5s);
  void close();
  int fd() const { return fd_; }

 private:
  int fd_;
};

class Listener {
 public:
  Listener();  // binds 127.0.0.1 on a free port
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  // The next connection, or null after the time-out (or when closed).
  std::unique_ptr<PeerConn> accept(std::chrono::milliseconds timeout = 5s);
  // Stops listening: connections to the port are refused until reopen().
  void close();
  // Listens on the same port again; false when it cannot be bound.
  bool reopen();

 private:
  bool listen(int port);

  int fd_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 that was free a moment ago (for servers the test
// starts as separate processes).
int freeLoopbackPort();

}  // namespace fix::testing
