// Delivery on the reader: a consumer that takes a session's records of the
// kinds it names on that session's own reader thread, with no queue between
// and no second thread woken. Records of the kinds it does not name still go
// to their queues; the quote cache gets market data either way.
//
// Threads: the consumer is called on the reader of the session whose
// records it takes, the thread that reads that session's socket (the
// gateway starts one for each logged-on connection), once per read that
// brought records of its kinds, after the read's messages are handled
// (their lines are logged and their other records are on their queues).
// Calls for one session never overlap; readers of different sessions may
// call it at the same time, so a consumer that several sessions share
// guards its own state. It must not block for long: while it runs, that
// session reads nothing more, so a stalled consumer stalls that session's
// reads (and its Heartbeats), and only that session's. It is set before
// the first Connect (FIXGateway::SetRecordConsumer) and kept alive by the
// gateway.
//
// Two kinds of consumer:
//  - not durable (the default): the messages count as received once the
//    read is handled, as with the queues, whatever the consumer answers. A
//    false answer or an exception is logged ("[FIX] Record consumer ...")
//    and the session goes on: those records are the consumer's to lose.
//  - durable (a HandOverHook): the messages count as received only once it
//    has answered true, so the sequence file does not move past them until
//    it says they are safe, and after a crash the next logon asks the
//    counterparty for them again. A false answer or an exception counts
//    none of the read's messages: the reader ends the connection and the
//    next logon asks for them again. With a consumer that drops what it
//    already holds (by session and MsgSeqNum), that is every record exactly
//    once. A sequence reset then logs what it abandons.
//
// Without a consumer the gateway's queues receive every record, as always.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "fix/base/mutex.h"
#include "fix/records.h"

namespace fix {

// One record of a read, whatever its kind.
using Record = std::variant<MarketData, MarketDataReject, ExecutionReport, Position, TradeCapture,
                            OrderStatus, SecurityList, RawMessage>;

// The kinds of record, one per queue of the gateway.
enum class RecordKind : uint8_t {
  kMarketData,
  kMarketDataReject,
  kExecutionReport,
  kPosition,
  kTradeCapture,
  kOrderStatus,
  kSecurityList,
  kRawMessage,
};

// The kind of a record type, its place in Record: RecordKindOf<ExecutionReport>
// is RecordKind::kExecutionReport.
namespace detail {
template <typename T, typename... Ts>
constexpr size_t placeIn(const std::variant<Ts...>*) {
  static_assert((std::is_same_v<T, Ts> || ...), "not a record type");
  size_t i = 0;
  (void)((std::is_same_v<T, Ts> ? false : (++i, true)) && ...);
  return i;
}
}  // namespace detail
template <typename T>
inline constexpr RecordKind RecordKindOf =
    static_cast<RecordKind>(detail::placeIn<T>(static_cast<const Record*>(nullptr)));
static_assert(RecordKindOf<SecurityList> == RecordKind::kSecurityList);  // the orders agree
static_assert(RecordKindOf<RawMessage> == RecordKind::kRawMessage);

// A set of record kinds.
class RecordKinds {
 public:
  constexpr RecordKinds() = default;
  constexpr RecordKinds(std::initializer_list<RecordKind> kinds) {
    for (RecordKind k : kinds) bits_ |= bit(k);
  }
  static constexpr RecordKinds all() {
    RecordKinds every;
    every.bits_ = (1u << std::variant_size_v<Record>)-1;
    return every;
  }

  constexpr bool contains(RecordKind k) const { return (bits_ & bit(k)) != 0; }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr bool operator==(const RecordKinds&) const = default;

 private:
  static constexpr uint32_t bit(RecordKind k) { return 1u << static_cast<unsigned>(k); }
  uint32_t bits_ = 0;
};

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

// The records of one read of one session, in the order received. The
// consumer may move them out.
class HandOver {
 public:
  explicit HandOver(std::string sessionID) : sessionID_(std::move(sessionID)) {}
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;

  const std::string& sessionID() const { return sessionID_; }
  std::vector<HandedRecord>& records() { return records_; }

  // True once Disconnect, Close or the gateway's end has ended the
  // connection the records came from: a durable consumer gives up and
  // returns false.
  bool cancelled() const FIX_EXCLUDES(mu_);
  // Runs fn once when the hand-over is cancelled (at once when it already
  // is), on the thread that cancels it: a consumer that waits wakes itself
  // with it. Replaces an earlier fn; the consumer calls it before it waits.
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

// What FIXGateway::SetRecordConsumer takes. Its kinds and whether it is
// durable are asked when it is set and at each logon: they stay as they
// were first answered.
class RecordConsumer {
 public:
  virtual ~RecordConsumer() = default;
  // The kinds it takes; the others go to their queues.
  virtual RecordKinds kinds() const { return RecordKinds::all(); }
  // Whether the messages wait for its answer (above).
  virtual bool durable() const { return false; }
  // Called on the session's reader with the records of one read of its
  // kinds (never none). Returns true once it has taken them; false (or an
  // exception) as above. It must not block for long.
  virtual bool consume(HandOver& records) = 0;
};

// A durable consumer of every record, for a consumer that keeps them
// (FIXGateway::SetHandOverHook).
class HandOverHook : public RecordConsumer {
 public:
  bool durable() const final { return true; }
  // Returns true once the records are safe: the messages they came from
  // then count as received. Returns false when it gives up, on
  // cancellation above all: those messages are not counted, and the reader
  // ends its connection. While it waits, the session reads nothing more.
  virtual bool handOver(HandOver& records) = 0;
  bool consume(HandOver& records) final { return handOver(records); }
};

}  // namespace fix
