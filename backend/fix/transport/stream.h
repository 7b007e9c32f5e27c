// An open byte stream to a counterparty or proxy: plain TCP, TLS over TCP, or
// a proxy tunnel. One reader thread and any number of writer threads may use
// a stream at once: each write() puts its whole buffer on the wire before
// another write starts, and close() from any thread wakes a reader blocked in
// read(). Streams are shared through std::shared_ptr; the descriptor is
// released when the last owner lets go.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "fix/base/fail.h"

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

}  // namespace fix
