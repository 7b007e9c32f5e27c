// One stream of a session, from the TCP connect to its close: the Logon
// goes over it, and once logged on its reader (one thread) reads it, sends
// our Heartbeats and watches the peer's silence.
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
#include <memory>

#include "fix/base/mutex.h"
#include "fix/hand_over.h"
#include "fix/transport/stream.h"

namespace fix {

class Connection {
 public:
  explicit Connection(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Stream& stream() const { return *stream_; }
  const std::shared_ptr<Stream>& sharedStream() const { return stream_; }

  // Claims the end; false when someone has claimed it already.
  bool claimEnd() { return !endClaimed_.exchange(true); }
  // Whether someone has claimed the end. For the reader: someone else is
  // ending the connection and reports it.
  bool endClaimed() const { return endClaimed_.load(); }

  // The counterparty's Logout has come after the end was claimed: the
  // reader stops once what came before it is handed over.
  void noteLogoutAnswered() { logoutAnswered_.store(true); }
  bool logoutAnswered() const { return logoutAnswered_.load(); }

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
  std::atomic<bool> logoutAnswered_{false};
  std::atomic<bool> readerStopped_{false};
  std::atomic<bool> cutOff_{false};

  Mutex handOverMu_;
  HandOver* handOver_ FIX_GUARDED_BY(handOverMu_) = nullptr;
};

}  // namespace fix
