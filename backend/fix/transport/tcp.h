// A plain TCP connection on a non-blocking socket, with poll-based deadlines.
// Threading as for Stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fix/base/mutex.h"
#include "fix/transport/stream.h"

namespace fix {

class TcpStream final : public Stream {
 public:
  // Takes ownership of a connected, non-blocking socket.
  explicit TcpStream(int fd);
  ~TcpStream() override;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  Result<size_t> read(std::span<char> buf) override;
  Result<void> write(std::string_view data) override;
  void setReadDeadline(Deadline d) override;
  void setWriteDeadline(Deadline d) override;
  void close() override;
  void setBusyPoll(bool on) override { busyPoll_.store(on, std::memory_order_relaxed); }

  // Socket settings of a session's plain TCP stream: no-delay, 128 KiB
  // receive and 64 KiB send buffers, keep-alive with a 30 s idle period.
  // Errors are ignored.
  void applySessionTuning();

  int fd() const { return fd_; }

  // Waits until the socket is readable (POLLIN) or writable (POLLOUT), or
  // the deadline passes; used by TLS, which drives the socket itself.
  Result<void> waitFor(short events, Deadline deadline);
  Deadline readDeadline() const;
  Deadline writeDeadline() const;
  bool closed() const { return closed_.load(); }

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> busyPoll_{false};
  std::atomic<int64_t> readDeadlineNs_{0};   // steady clock, 0 = none
  std::atomic<int64_t> writeDeadlineNs_{0};  // steady clock, 0 = none
  Mutex writeMu_;                            // one whole write at a time
};

// Resolves host and tries each of its addresses in turn until one connects,
// all within `timeout`. With `cancel`, each socket is tracked by it, so that
// cancelling it ends the dial at once.
Result<std::shared_ptr<TcpStream>> dialTCP(const std::string& host, int64_t port,
                                           std::chrono::nanoseconds timeout,
                                           Cancellation* cancel = nullptr);

}  // namespace fix
