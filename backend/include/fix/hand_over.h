// A durable consumer's way in: a hook that takes the records of each read
// from a session's reader before the messages they came from count as
// received. Until the hook says the records are safe, the sequence file
// does not move past them, so after a crash the next logon asks the
// counterparty for them again. With a consumer that drops what it already
// holds (by session and MsgSeqNum), that is every record exactly once.
//
// Without a hook the gateway's queues receive every record, as always.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "fix/base/mutex.h"
#include "fix/records.h"

namespace fix {

// One record of a read, whatever its kind.
using Record = std::variant<MarketData, MarketDataReject, ExecutionReport, Position, TradeCapture,
                            OrderStatus, SecurityList>;

// A record and the message it came from. One message may bring several
// records (a full refresh of several symbols, an execution report and the
// order's new state): `Place` counts them within it, from 0.
// `SendingTime` is the message's SendingTime (52), or its OrigSendingTime
// (122) on a resent copy: the same on every copy of one message. So
// (session, SendingTime, MsgSeqNum, Place) names one record across runs,
// and across resets of the numbers.
struct HandedRecord {
  int64_t MsgSeqNum = 0;
  int Place = 0;
  std::string SendingTime;
  Record Item;
};

// The records of one read of one session, in the order received. The hook
// may move them out.
class HandOver {
 public:
  explicit HandOver(std::string sessionID) : sessionID_(std::move(sessionID)) {}
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;

  const std::string& sessionID() const { return sessionID_; }
  std::vector<HandedRecord>& records() { return records_; }

  // True once Disconnect, Close or the gateway's end has ended the
  // connection the records came from: the hook gives up and returns false.
  bool cancelled() const FIX_EXCLUDES(mu_);
  // Runs fn once when the hand-over is cancelled (at once when it already
  // is), on the thread that cancels it: a hook that waits wakes itself with
  // it. Replaces an earlier fn; the hook calls it before it waits.
  void onCancel(std::function<void()> fn) FIX_EXCLUDES(mu_);

  // The gateway's side.
  void cancel() FIX_EXCLUDES(mu_);
  void add(HandedRecord record) { records_.push_back(std::move(record)); }
  void clear();

 private:
  const std::string sessionID_;
  std::vector<HandedRecord> records_;
  mutable Mutex mu_;
  bool cancelled_ FIX_GUARDED_BY(mu_) = false;
  std::function<void()> onCancel_ FIX_GUARDED_BY(mu_);
};

class HandOverHook {
 public:
  virtual ~HandOverHook() = default;
  // Called on the session's reader with the records of one read (never
  // none). Returns true once they are safe: the messages they came from
  // then count as received. Returns false when it gives up, on
  // cancellation above all: those messages are not counted, and the reader
  // ends its connection. While it waits, the session reads nothing more.
  virtual bool handOver(HandOver& records) = 0;
};

}  // namespace fix
