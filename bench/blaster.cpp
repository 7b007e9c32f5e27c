/*
 * Plays the counterparty of a FIX session on loopback for benchmarks. The constructor listens on a
 * free port; start() or startReading() then launches one thread that accepts a connection, answers
 * its Logon and either writes a prepared stream or reads and stamps orders. run() leaves its times
 * in plain members, to be read after join(), while read() publishes its counts under a mutex for
 * waitRead(). readBare() is the opposite end, a minimal client that stamps the messages of such a
 * stream, and the remaining functions compute percentiles, record totals and memory use.
 */
#include "bench/blaster.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include "bench/corpus.h"

namespace benchcorpus {
namespace {

// strftime has no milliseconds, so they are appended: 1234567 ms since the epoch gives .567.
std::string utcNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H:%M:%S", &tm);
  char out[40];
  std::snprintf(out, sizeof out, "%s.%03ld", buf, ms);
  return out;
}

// send() may take part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL turns
// a closed peer into an error return instead of a SIGPIPE that would end the process.
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Just past the first message that ends at or after `from` (its CheckSum
// field, "<SOH>10=nnn<SOH>"), or npos while none is complete.
size_t messageEnd(const std::string& in, size_t from) {
  const size_t t = in.find(
      "\x01"
      "10=",
      from);
  // The field is 8 bytes long: SOH, "10=", three digits, SOH. Found at 100, it is complete once
  // the buffer holds 108 bytes.
  if (t == std::string::npos || in.size() < t + 8) return std::string::npos;
  return t + 8;
}

}  // namespace

// Binds to port 0 and asks getsockname() for the port the system chose. The socket listens from
// here on, so a client may connect before the thread accepts.
Blaster::Blaster() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 4) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
}

// Joins before closing, because the thread uses connFd_. A reading thread ends when the peer
// closes or after two minutes of silence, so close the peer first to avoid that wait.
Blaster::~Blaster() {
  if (thread_.joinable()) thread_.join();
  close();
  if (listenFd_ >= 0) ::close(listenFd_);
}

// Call join() before starting again: assigning to a std::thread that is still joinable ends the
// process.
void Blaster::start(long n, double rate, Stream stream) {
  thread_ = std::thread([this, n, rate, stream] { run(n, rate, stream); });
}

// Returns an empty text on success. The connection stays open, so the peer can still read what is
// in flight.
std::string Blaster::join() {
  if (thread_.joinable()) thread_.join();
  return error_;
}

void Blaster::close() {
  if (connFd_ >= 0) ::close(connFd_);
  connFd_ = -1;
}

// Reads until one whole message (through "10=nnn<SOH>") arrived, with a
// 10 s deadline, and answers with a Logon numbered 1.
bool Blaster::answerLogon() {
  std::string in;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const size_t t = in.find(
        "\x01"
        "10=");
    if (t != std::string::npos && in.size() >= t + 8) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Waits for the time left rather than a fresh 10 s, so a peer that sends byte by byte cannot
    // stretch the deadline.
    pollfd p{connFd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      error_ = "no Logon within 10 s";
      return false;
    }
    const ssize_t r = ::recv(connFd_, buf, sizeof buf, 0);
    if (r <= 0) {
      error_ = "connection closed before Logon";
      return false;
    }
    in.append(buf, static_cast<size_t>(r));
  }
  // The SOH on both sides makes this match the whole field, not a longer type that begins with A.
  if (in.find("\x01"
              "35=A\x01") == std::string::npos) {
    error_ = "first message is not a Logon";
    return false;
  }
  // Takes MsgSeqNum 1, which is why run() numbers its messages from 2.
  const std::string answer =
      frame(withSoh("35=A|49=RUZU|56=RUZU2|34=1|52=" + utcNow() + "|98=0|108=30|"));
  return writeAll(connFd_, answer.data(), answer.size()) || (error_ = "logon answer failed", false);
}

bool Blaster::acceptAndLogOn() {
  pollfd p{listenFd_, POLLIN, 0};
  if (::poll(&p, 1, 10000) <= 0 ||
      (connFd_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC)) < 0) {
    error_ = "no connection within 10 s";
    return false;
  }
  // Without this, Nagle's algorithm could hold a small message back until the one before it is
  // acknowledged.
  const int one = 1;
  ::setsockopt(connFd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return answerLogon();
}

void Blaster::startReading(long orders, bool spin) {
  // Sized before the thread starts and not resized by it. Slot k belongs to order k, and a default
  // time means not arrived.
  arrivals_.assign(static_cast<size_t>(orders), SteadyTime());
  thread_ = std::thread([this, orders, spin] { read(orders, spin); });
}

// Returns the bytes read, or 0 for a closed connection, an error or two minutes of silence. With
// `spin` it polls without sleeping, which saves the wake-up delay at the cost of a busy core.
ssize_t Blaster::readSome(std::vector<char>& buf, bool spin, SteadyTime* at) {
  const auto silenceEnds = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (;;) {
    // Stamped when poll() sees the bytes, before recv(): recv() acknowledges
    // them, and on loopback it also runs the sender's side of that ACK, which
    // is no part of the sender's latency.
    pollfd p{connFd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, spin ? 0 : 120000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (!spin && ready == 0)) return 0;
    *at = std::chrono::steady_clock::now();
    if (ready == 0) {
      if (*at >= silenceEnds) return 0;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      continue;
    }
    // Does not block if poll() reported bytes that are not there; the loop then polls again.
    const ssize_t r = ::recv(connFd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (r >= 0) return r;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return 0;
  }
}

// Messages that arrive in one read share one stamp. An incomplete message stays in `in` until the
// next read completes it.
void Blaster::read(long orders, bool spin) {
  const bool ok = acceptAndLogOn();
  std::string in;
  std::vector<char> buf(1 << 16);
  size_t scanned = 0;  // messages before this offset of `in` are counted
  while (ok) {
    SteadyTime now;
    const ssize_t r = readSome(buf, spin, &now);
    if (r <= 0) break;
    in.append(buf.data(), static_cast<size_t>(r));
    long orderCount = 0, otherCount = 0;
    for (;;) {
      const size_t end = messageEnd(in, scanned);
      if (end == std::string::npos) break;
      const std::string msg = in.substr(scanned, end - scanned);
      scanned = end;
      if (msg.find("\x01"
                   "35=D\x01") != std::string::npos) {
        const size_t id = msg.find(
            "\x01"
            "11=O");
        // Skips SOH and "11=O", 5 bytes, so 11=O42 gives 42; an order without such an ID gives -1
        // and is ignored.
        const long k =
            id == std::string::npos ? -1 : std::strtol(msg.c_str() + id + 5, nullptr, 10);
        // The first arrival wins: a repeated order neither moves the stamp nor counts again.
        if (k >= 0 && k < orders && arrivals_[static_cast<size_t>(k)] == SteadyTime()) {
          arrivals_[static_cast<size_t>(k)] = now;
          ++orderCount;
        }
      } else if (msg.find("\x01"
                          "35=0\x01") == std::string::npos &&
                 msg.find("\x01"
                          "35=5\x01") == std::string::npos) {
        // Heartbeats and Logouts are left out, since they depend on timing and would blur the
        // count that waitRead() compares.
        ++otherCount;
      }
    }
    in.erase(0, scanned);
    scanned = 0;
    if (orderCount + otherCount > 0) {
      // Published after the stamps are written, so a waiter that sees the count under the lock
      // also sees those stamps.
      std::lock_guard<std::mutex> lock(mu_);
      ordersRead_ += orderCount;
      othersRead_ += otherCount;
      progress_.notify_all();
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Reached after a failed Logon too, so waitRead() does not sit out its time.
  readEnded_ = true;
  progress_.notify_all();
}

bool Blaster::waitRead(long others, int timeoutSec) {
  std::unique_lock<std::mutex> lock(mu_);
  const long orders = static_cast<long>(arrivals_.size());
  // The counts are tested again after the wait because readEnded_ can end it before they are
  // reached.
  return progress_.wait_for(
             lock, std::chrono::seconds(timeoutSec),
             [&] { return readEnded_ || (ordersRead_ >= orders && othersRead_ >= others); }) &&
         ordersRead_ >= orders && othersRead_ >= others;
}

namespace {

Kind kindOf(Stream stream, long i) {
  switch (stream) {
    case Stream::kOneEntryX:
      return kX1;
    case Stream::kExecReports:
      return kExecReport;
    case Stream::kMarketDataMix:
      break;
  }
  return streamKind(i);
}

}  // namespace

void Blaster::run(long n, double rate, Stream stream) {
  if (!acceptAndLogOn()) return;
  const auto kind = [stream](long i) { return kindOf(stream, i); };

  // One SendingTime serves the whole stream; real send times are in firstByte_ and sendTimes_.
  const std::string sendingTime = utcNow();
  if (rate <= 0) {
    // The whole stream in one buffer, built before the clock starts.
    std::string all;
    all.reserve(static_cast<size_t>(n) * 300);
    for (long i = 0; i < n; ++i) all += message(kind(i), i + 2, sendingTime, static_cast<int>(i));
    streamBytes_ = all.size();
    firstByte_ = std::chrono::steady_clock::now();
    if (!writeAll(connFd_, all.data(), all.size())) error_ = "stream write failed";
    return;
  }
  std::vector<std::string> msgs;
  msgs.reserve(static_cast<size_t>(n));
  for (long i = 0; i < n; ++i)
    msgs.push_back(message(kind(i), i + 2, sendingTime, static_cast<int>(i)));
  // Paced: each message is due at start + i/rate and written on its own;
  // after a late wake-up the ones already due go out back to back.
  sendTimes_.assign(static_cast<size_t>(n), SteadyTime());
  const auto start = std::chrono::steady_clock::now();
  firstByte_ = start;
  const double periodNs = 1e9 / rate;
  for (long i = 0; i < n; ++i) {
    // Computed from the start, not from the previous send, so delays do not add up. At 50000 per
    // second the period is 20000 ns and message 3 is due after 60 µs.
    const auto due = start + std::chrono::nanoseconds(static_cast<long long>(i * periodNs));
    if (std::chrono::steady_clock::now() < due) std::this_thread::sleep_until(due);
    // Taken before the write, so a measured latency includes the send call.
    sendTimes_[static_cast<size_t>(i)] = std::chrono::steady_clock::now();
    const std::string& m = msgs[static_cast<size_t>(i)];
    if (!writeAll(connFd_, m.data(), m.size())) {
      error_ = "stream write failed";
      return;
    }
  }
}

// recordEnd[i] is the total after message i: messages of 1, 3 and 2 records give 1, 4, 6 and a
// result of 6.
long streamRecords(long n, std::vector<long>* recordEnd, Stream stream) {
  long records = 0;
  if (recordEnd) recordEnd->clear();
  for (long i = 0; i < n; ++i) {
    records += recordsOf(kindOf(stream, i));
    if (recordEnd) recordEnd->push_back(records);
  }
  return records;
}

// Nearest rank, on values it sorts in place: of 10 values, p = 50 takes the 5th and p = 99 the
// 10th. An empty list gives 0.
double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t i = static_cast<size_t>(std::ceil(p / 100.0 * values.size()));
  return values[std::min(values.size() - 1, i == 0 ? 0 : i - 1)];
}

namespace {

// strtol skips the blanks after the name and stops before the unit. A field that is not found
// gives -1.
long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
  }
  return -1;
}

}  // namespace

long peakRssKiB() { return statusKiB("VmHWM:"); }

long rssKiB() { return statusKiB("VmRSS:"); }

long heapBytes() {
  const struct mallinfo2 m = mallinfo2();
  // Blocks that malloc mapped on their own are not part of uordblks, so they are added.
  return static_cast<long>(m.uordblks + m.hblkhd);
}

BareRead readBare(int port, long n, bool spin, int timeoutSec) {
  BareRead r;
  r.taken.assign(static_cast<size_t>(n), SteadyTime());
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    r.error = "bare reader: connect failed";
    if (fd >= 0) ::close(fd);
    return r;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string logon =
      frame(withSoh("35=A|49=RUZU2|56=RUZU|34=1|52=" + utcNow() + "|98=0|108=30|"));
  if (!writeAll(fd, logon.data(), logon.size())) {
    r.error = "bare reader: logon write failed";
    ::close(fd);
    return r;
  }
  // Messages are counted at their CheckSum field: "<SOH>10=nnn<SOH>". The
  // first one is the Logon answer.
  std::string in;
  size_t scanned = 0;
  // Starts at -1 so that the Logon answer brings it to 0 unstamped; the first stream message then
  // fills taken[0].
  long seen = -1;
  char buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
  while (seen < n) {
    if (std::chrono::steady_clock::now() >= deadline) {
      r.error = "bare reader: not every message arrived in time";
      break;
    }
    if (!spin) {
      pollfd p{fd, POLLIN, 0};
      // Wakes at least once a second to test the deadline, which can therefore be overrun by about
      // that much.
      if (::poll(&p, 1, 1000) < 0 && errno != EINTR) {
        r.error = "bare reader: poll failed";
        break;
      }
    }
    const ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    const SteadyTime now = std::chrono::steady_clock::now();
    if (got == 0) {
      r.error = "bare reader: connection closed";
      break;
    }
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      r.error = "bare reader: recv failed";
      break;
    }
    in.append(buf, static_cast<size_t>(got));
    for (;;) {
      const size_t end = messageEnd(in, scanned);
      if (end == std::string::npos) break;
      scanned = end;
      // The upper bound matters when the last read brings more than n messages.
      if (seen >= 0 && seen < n) r.taken[static_cast<size_t>(seen)] = now;
      ++seen;
    }
    // Cleared only when no partial message remains; otherwise the buffer grows and `scanned` marks
    // where to go on.
    if (scanned == in.size()) {
      in.clear();
      scanned = 0;
    }
  }
  ::close(fd);
  return r;
}

}  // namespace benchcorpus
