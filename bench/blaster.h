// The counterparty of the end-to-end benchmarks: a plain-socket FIX acceptor
// on 127.0.0.1 that answers one Logon and then streams the corpus's market
// data mix, as fast as the socket takes it or at a fixed rate, or reads
// the orders sent to it. Plain C++14:
// both the gateway's and QuickFIX's sides of the benchmark use it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace benchcorpus {

using SteadyTime = std::chrono::steady_clock::time_point;

// What a blaster streams: the market data mix (streamKind), one-entry
// incremental refreshes only (one record each, the smallest message a
// consumer acts on), or execution reports.
enum class Stream { kMarketDataMix, kOneEntryX, kExecReports };

class Blaster {
 public:
  Blaster();  // listens on an ephemeral loopback port; aborts on failure
  ~Blaster();
  Blaster(const Blaster&) = delete;
  Blaster& operator=(const Blaster&) = delete;

  int port() const { return port_; }

  // Starts the thread: accepts one connection, answers its Logon, then
  // sends `n` messages of `stream` (MsgSeqNum 2..n+1). rate 0 sends them
  // all as fast as the socket takes them; otherwise one every 1/rate s.
  void start(long n, double rate, Stream stream = Stream::kMarketDataMix);
  // Waits until everything was written; the connection stays open until
  // close(). Returns the error text, empty on success.
  std::string join();
  void close();

  // The other direction: accepts one connection, answers its Logon, then
  // reads everything that comes until the connection closes, noting when
  // each NewOrderSingle whose ClOrdID is "O<k>" (k < orders) arrived and
  // counting the other application messages. Each arrival is stamped when
  // poll() first sees its bytes, before they are read. A spinning reader
  // (`spin`) polls without sleeping: the stamp is taken as soon as the bytes
  // are there, and the sender's send() does not pay to wake a sleeping
  // reader (an IPI and a vCPU resume in a VM, which a remote venue's host
  // would pay instead). A sleeping one waits in poll().
  void startReading(long orders, bool spin = false);
  // Waits until every order and `others` other application messages
  // arrived; false after timeoutSec.
  bool waitRead(long others, int timeoutSec);
  // Valid once waitRead returned true: when each order arrived.
  const std::vector<SteadyTime>& arrivals() const { return arrivals_; }

  // Valid after join(): when the first byte of the stream was written, and
  // for each message when its write began (rate mode only).
  SteadyTime firstByte() const { return firstByte_; }
  const std::vector<SteadyTime>& sendTimes() const { return sendTimes_; }
  // Size of the stream buffer held while blasting (rate 0), for reading RSS.
  size_t streamBytes() const { return streamBytes_; }

 private:
  void run(long n, double rate, Stream stream);
  // Accepts the connection and answers its Logon.
  bool acceptAndLogOn();
  bool answerLogon();
  void read(long orders, bool spin);
  // The next bytes read, 0 at the end (closed, or two minutes of silence).
  ssize_t readSome(std::vector<char>& buf, bool spin, SteadyTime* at);

  int listenFd_ = -1;
  int connFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string error_;
  SteadyTime firstByte_;
  std::vector<SteadyTime> sendTimes_;
  size_t streamBytes_ = 0;
  // Reading: counted under mu_, which waitRead waits on.
  std::mutex mu_;
  std::condition_variable progress_;
  long ordersRead_ = 0, othersRead_ = 0;
  bool readEnded_ = false;
  std::vector<SteadyTime> arrivals_;
};

// Resident set size of this process now (VmRSS), in KiB.
long rssKiB();
// Bytes the process has allocated with malloc now, without the page-level
// noise of the resident set.
long heapBytes();

// The records the gateway puts on its queue for the first `n` messages of
// the stream, and the index just past the last record of each message.
long streamRecords(long n, std::vector<long>* recordEnd, Stream stream = Stream::kMarketDataMix);

// A bare FIX reader of a blaster's stream, the floor under every consumer:
// connects, logs on, and reads with plain recv() (blocking in poll(), or
// spinning with MSG_DONTWAIT), stamping each message with the time the
// recv() that completed it returned. Does nothing else with the bytes.
struct BareRead {
  std::string error;
  std::vector<SteadyTime> taken;  // per message after the Logon answer
};
BareRead readBare(int port, long n, bool spin, int timeoutSec);

// Percentile (0..100) of the values, which it sorts.
double percentile(std::vector<double>& values, double p);

// Peak resident set size of this process so far (VmHWM), in KiB.
long peakRssKiB();

}  // namespace benchcorpus
