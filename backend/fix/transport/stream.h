// An open byte stream to a counterparty or proxy: plain TCP, TLS over TCP, or
// a proxy tunnel. One reader thread and any number of writer threads may use
// a stream at once: each write() puts its whole buffer on the wire before
// another write starts, and close() from any thread wakes a reader blocked in
// read(). Streams are shared through std::shared_ptr; the descriptor is
// released when the last owner lets go.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "fix/base/fail.h"
#include "fix/base/mutex.h"

namespace fix {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

inline Deadline deadlineIn(std::chrono::nanoseconds d) {
  return std::chrono::steady_clock::now() + d;
}

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads what is available, up to buf.size() bytes, waiting until the read
  // deadline. A passed deadline gives an Error with isTimeout(); the end of
  // the stream and a closed stream give Kind::kClosed.
  virtual Result<size_t> read(std::span<char> buf) = 0;

  // Writes all of data before the write deadline, as one write that no other
  // write interleaves with.
  virtual Result<void> write(std::string_view data) = 0;

  // Deadlines are absolute and stay until changed; nullopt clears them.
  virtual void setReadDeadline(Deadline d) = 0;
  virtual void setWriteDeadline(Deadline d) = 0;
  void setDeadline(Deadline d) {
    setReadDeadline(d);
    setWriteDeadline(d);
  }

  // Shuts the stream down; blocked and later reads and writes fail.
  virtual void close() = 0;

  // Busy polling: a read that finds no bytes looks again at once, in a
  // loop, until bytes come, the deadline passes or the stream is closed,
  // instead of sleeping until the socket is readable. It saves the wake-up
  // at the price of a core.
  virtual void setBusyPoll(bool on) = 0;
};

// Lets another thread end an attempt under way (a dial, a proxy exchange, a
// TLS handshake, a Logon read): the attempt registers every stream it opens,
// and cancel() closes them, and any it registers later, which wakes each of
// its blocked steps. Any thread may call either.
class Cancellation {
 public:
  // Closes the stream at once when the attempt is cancelled already.
  void track(std::shared_ptr<Stream> stream) FIX_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (cancelled_) {
      lock.unlock();
      stream->close();
      return;
    }
    streams_.push_back(std::move(stream));
  }
  void cancel() FIX_EXCLUDES(mu_) {
    std::vector<std::shared_ptr<Stream>> streams;
    {
      MutexLock lock(mu_);
      cancelled_ = true;
      streams.swap(streams_);
    }
    for (auto& s : streams) s->close();
  }
  bool cancelled() const FIX_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return cancelled_;
  }

 private:
  mutable Mutex mu_;
  bool cancelled_ FIX_GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<Stream>> streams_ FIX_GUARDED_BY(mu_);
};

}  // namespace fix
