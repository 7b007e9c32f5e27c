// One stream of a session, from the TCP connect to its close: the Logon
// goes over it, and once logged on the connection runs its reader (run, one
// thread), which reads it and hands over what it read; at the top of each
// turn the session sends what its timers call for (our Heartbeats, the
// watch over the peer's silence) and gives the read its deadline. What a
// message means, and what the session does about a step of the reader, is
// its session's: the reader asks it through ConnectionOwner. The reader
// says once, on its way out, that it has stopped.
//
// Its end is claimed once. Whoever claims it (the caller's Disconnect or
// Close, the gateway's end, or a step of the connection's own reader: a read
// error, a dead peer, a refused message) sends its Logout and reports the
// end; everyone else leaves it to them. The claims are made under the
// session's `mu`, together with the check that the connection is still the
// session's, so they are ordered with it. Reading the flags takes no lock.
//
// Locks: `handOverMu_`, a leaf, taken under none of the session's locks.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "fix/base/batch.h"
#include "fix/base/mutex.h"
#include "fix/base/timings.h"
#include "fix/hand_over.h"
#include "fix/session/counters.h"
#include "fix/transport/stream.h"

namespace fix {

class Connection;

// What the reader of a connection asks of the session it belongs to. Every
// call runs on the reader, with none of the connection's locks held.
class ConnectionOwner {
 public:
  using Clock = std::chrono::steady_clock;
  // The top of the reader's turn, before its next read: what the reader
  // knows.
  struct TurnFacts {
    Clock::time_point now;
    // The messages handled so far are handed over: they count as received.
    bool handedOver = false;
    // A complete message came since the last turn; when the last one came.
    bool heard = false;
    Clock::time_point lastHeard;
    Duration idle{};  // the read deadline when nothing else is due
  };
  // Whether the reader goes on to read (the connection is still the
  // session's logged-on stream, or its end is claimed and only the
  // counterparty's Logout answer is awaited), and until when that read may
  // wait. The session has sent what fell due (our Heartbeat, a TestRequest
  // to a silent peer), or ended the connection.
  struct TurnAnswer {
    bool stop = false;
    Clock::time_point readDeadline;
  };
  virtual TurnAnswer turn(const std::shared_ptr<Connection>& conn, const TurnFacts& facts) = 0;
  // Handles one complete message of a read, in the read's batch.
  virtual void handleMessage(Batch& batch, const std::shared_ptr<Connection>& conn,
                             std::string_view msg) = 0;
  // The reader's last hand-over, on its way out: its messages count as
  // received.
  virtual void handedOver(const std::shared_ptr<Connection>& conn) = 0;
  // A durable consumer did not take a hand-over: the messages past the last
  // one handed over count as never received.
  virtual void notHandedOver(const std::shared_ptr<Connection>& conn) = 0;
  // The reader ends the connection after a read error, a record a durable
  // consumer did not take or an oversized message, whose line it has logged.
  virtual void endFromReader(const std::shared_ptr<Connection>& conn) = 0;
  // Said once, after the reader's last hand-over.
  virtual void readerStopped() = 0;

 protected:
  ~ConnectionOwner() = default;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // What the reader of a logged-on connection runs with.
  struct ReaderSetup {
    // The session's ID (for a hand-over) and name (for the lines).
    std::string sessionID;
    std::string name;
    // The read deadline when nothing else is due.
    Duration readIdle{};
    bool busyPoll = false;  // the reader spins on the socket
    int readerCPU = -1;     // the reader's CPU; -1: any
    // The consumer that takes records of its kinds instead of the queues,
    // if one is set.
    std::shared_ptr<RecordConsumer> consumer;
    // When a complete message last came (the Logon answer counts), which
    // the session's monitoring reads too; set by the reader.
    std::atomic<std::chrono::steady_clock::time_point>* lastInbound = nullptr;
    // The wire-to-queue histogram of the session.
    LatencyHistogram* wireToQueue = nullptr;
    // Test seam: runs after a read's messages are handled, before their
    // hand-over, while the flag is set (read inline: the reader makes no
    // call for it until a test sets one).
    std::function<void()> beforeHandOver;
    const std::atomic<bool>* beforeHandOverSet = nullptr;
  };

  explicit Connection(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The reader, on the calling thread: reads `carried` (the bytes that
  // followed the Logon answer) and then the stream, until the owner says
  // stop or the connection ends. Run once, on a thread of the gateway.
  void run(ConnectionOwner& owner, const ReaderSetup& setup, std::string carried);

  Stream& stream() const { return *stream_; }
  const std::shared_ptr<Stream>& sharedStream() const { return stream_; }

  // Claims the end; false when someone has claimed it already.
  bool claimEnd() { return !endClaimed_.exchange(true); }
  // Whether someone has claimed the end. For the reader: someone else is
  // ending the connection and reports it.
  bool endClaimed() const { return endClaimed_.load(); }

  // Said once, by the reader on its way out, after its last hand-over.
  void noteReaderStopped() { readerStopped_.store(true); }
  bool readerStopped() const { return readerStopped_.load(); }

  // Closes the stream for someone other than its reader, and cancels the
  // hand-over that the reader waits on, if one does.
  void cutOff() FIX_EXCLUDES(handOverMu_);
  // Whether cutOff has run: a wait of the reader for room in a full queue
  // gives up, and what it still hands over may never be taken.
  bool cutOffByOthers() const { return cutOff_.load(); }

  // The hand-over under way on the reader (null when none), which cutOff
  // cancels; one set after the cut-off is cancelled at once.
  void setHandOver(HandOver* handOver) FIX_EXCLUDES(handOverMu_);

  // Marks the calling thread as the connection's reader, and asks whether
  // it is: the reader's own Disconnect cannot wait for the Logout's answer,
  // which only it would read.
  void readOnThisThread() const;
  bool readByThisThread() const;

 private:
  const std::shared_ptr<Stream> stream_;
  std::atomic<bool> endClaimed_{false};
  std::atomic<bool> readerStopped_{false};
  std::atomic<bool> cutOff_{false};

  Mutex handOverMu_;
  HandOver* handOver_ FIX_GUARDED_BY(handOverMu_) = nullptr;
};

}  // namespace fix
