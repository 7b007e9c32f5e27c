// GatewayImpl: the gateway behind the FIXGateway face. The library's
// sources and its tests include this header; programs use gateway.h.
//
// The gateway is the set of sessions plus what they share: the queues, the
// quote cache (app/quote_cache.h), the subscriptions (app/subscriptions.h),
// the order store (app/order_store.h), the status watchers (status_watch.h)
// and the task group that runs every thread, each an object with its own
// state and lock that the gateway delegates to; and the application
// handlers (app/*.cpp), which decode what a session's reader hands them into
// the shared queues, one message at a time, in the order received. Each
// session (LPSession, session/session.h) owns its settings, state and locks
// and reaches the gateway only through SessionHost (session/session_host.h),
// which the gateway implements; so one counterparty's stall costs that
// session only: no network or disk I/O runs under a lock that another
// session takes.
//
// Threads: the sessions' own (session/session.h): per logged-on connection
// one reader, per Connect one connect attempt, per lost session with
// reconnects on one reconnect task; and Close()'s, one per session while they log out side by side.
// All but Close()'s belong to the gateway's TaskGroup and are joined by Close() or the destructor;
// none holds an owning reference to the gateway.
//
// Locks, in the order in which they may nest (a lock is only taken while
// holding locks above it, never below):
//   0. the gateway's `closeMu_`, held by Close() for its whole run;
//   1. each session's own, in their order (session/session.h): the outbound
//      path's send lock, then its `mu`;
//   2. leaves, under which nothing else is taken: the gateway's `hookMu_`
//      (the hand-over hook), the subscriptions' (app/subscriptions.h), the
//      quote cache's (app/quote_cache.h), the order store's
//      (app/order_store.h), the status watchers' (status_watch.h),
//      `wakeMu_`, `callFieldsMu_`, the sessions' leaf locks, the task group's, the queues',
//      Signals' and streams' own locks and the logger's.
// No lock is held while a stream is read or a record is put on a queue.
//
// The compiler checks this table (clang with FIX_THREAD_SAFETY=ON): fields
// are FIX_GUARDED_BY their lock, helpers that expect a lock say
// FIX_REQUIRES, and the order above is written with
// FIX_ACQUIRED_BEFORE/AFTER.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "fix/app/order_store.h"
#include "fix/app/quote_cache.h"
#include "fix/app/subscriptions.h"
#include "fix/base/batch.h"
#include "fix/base/bounded_queue.h"
#include "fix/base/fail.h"
#include "fix/base/log.h"
#include "fix/base/mutex.h"
#include "fix/base/task_group.h"
#include "fix/base/text.h"
#include "fix/base/timings.h"
#include "fix/config.h"
#include "fix/gateway.h"
#include "fix/hand_over.h"
#include "fix/records.h"
#include "fix/session/counters.h"
#include "fix/session/session.h"
#include "fix/session/session_host.h"
#include "fix/status_watch.h"
#include "fix/transport/stream.h"

namespace fix {

// The capacities of the gateway's queues. Programs get these; tests may
// build a gateway with smaller ones.
struct QueueCapacities {
  size_t execReports = 1000;
  size_t marketData = 10000;
  size_t mdRejects = 100;
  size_t positions = 1000;
  size_t trades = 5000;
  size_t orderStatuses = 1000;
  size_t securityLists = 100;
  size_t rawMessages = 1000;
};

// The extra fields of one request: the session's and the call's.
struct ExtraFields {
  std::span<const Field> session;
  std::span<const Field> call;
  // Already in the request's fields, where it puts them (the market data
  // request's venue fields): only their secrets are looked at.
  bool inFields = false;
};

// How a request passes its session's throttle: taken by sendRequest,
// waiting up to `wait` (none: the session's setting), or taken by the
// caller already (an order takes its room before the order is known).
struct SendPacing {
  bool passed = false;
  std::optional<std::chrono::milliseconds> wait;
};
inline constexpr SendPacing kThrottlePassed{.passed = true};

class GatewayImpl final : public FIXGateway,
                          public SessionHost,
                          public std::enable_shared_from_this<GatewayImpl> {
 public:
  // Builds the sessions from the configuration (checked by NewFIXGateway),
  // creates the store directory and loads every session's sequence numbers.
  // Tests pass short timings; programs get the production ones. Left out of
  // the analysis: it runs before any task exists and before anyone else can
  // reach the sessions, so their fields are set without the lock.
  GatewayImpl(const GatewayConfig& config, const Timings& timings,
              const QueueCapacities& capacities = {}) FIX_NO_THREAD_SAFETY_ANALYSIS;
  // Ends every thread and closes every stream, without a Logout.
  ~GatewayImpl() override;

  // ---- FIXGateway ----
  Result<void> Connect(const std::string& sessionID) override;
  std::map<std::string, SessionInfo> GetDetailedStatus() override;
  std::map<std::string, SessionMetrics> MetricsSnapshot() override;
  Result<std::string> WaitForStatusChange(const std::string& sessionID, const std::string& from,
                                          std::chrono::steady_clock::time_point deadline) override;
  Result<std::string> WaitForStatus(const std::string& sessionID, const std::string& status,
                                    std::chrono::steady_clock::duration timeout) override;
  Result<std::string> WaitForLogon(const std::string& sessionID,
                                   std::chrono::steady_clock::duration timeout) override;
  Result<std::unique_ptr<WatchableQueue>> WatchStatus(const std::string& sessionID,
                                                      const std::string& status) override;
  Result<void> Disconnect(const std::string& sessionID) override;
  Result<void> Close() override;
  Result<std::string> SubscribeMarketData(const std::string& sessionID, const std::string& symbol,
                                          const RequestOptions& options = {}) override;
  QueueReader<MarketData>& GetMarketData() override { return marketData.reader(); }
  QueueReader<MarketDataReject>& GetMarketDataRejects() override { return mdRejects.reader(); }
  QueueReader<ExecutionReport>& GetExecReports() override { return execReports.reader(); }
  QueueReader<Position>& GetPositions() override { return positions.reader(); }
  QueueReader<TradeCapture>& GetTrades() override { return trades.reader(); }
  QueueReader<OrderStatus>& GetOrderStatuses() override { return orderStatuses.reader(); }
  std::shared_ptr<const MarketData> CachedQuote(const std::string& symbol) override {
    return quotes_.find(symbol);
  }

  // Trading (app/orders.cpp, app/order_state.cpp, app/market_data.cpp).
  Result<std::string> SendOrder(const std::string& sessionID, const NewOrder& order) override;
  Result<void> RestoreOrder(const std::string& sessionID, const NewOrder& order,
                            const std::vector<std::string>& earlierClOrdIDs = {}) override;
  Result<std::string> CancelOrder(const std::string& sessionID, const std::string& origClOrdID,
                                  const std::string& clOrdID = "",
                                  const RequestOptions& options = {}) override;
  Result<std::string> ReplaceOrder(const std::string& sessionID, const std::string& origClOrdID,
                                   const OrderChange& change) override;
  Result<std::string> RequestOrderStatus(const std::string& sessionID, const std::string& clOrdID,
                                         const RequestOptions& options = {}) override;
  Result<std::string> RequestPositions(const std::string& sessionID,
                                       const std::string& account = "",
                                       const RequestOptions& options = {}) override;
  Result<std::string> RequestTradeCaptureReports(const std::string& sessionID,
                                                 const RequestOptions& options = {}) override;
  Result<std::string> RequestSecurityList(const std::string& sessionID,
                                          const RequestOptions& options = {}) override;
  Result<void> UnsubscribeMarketData(const std::string& sessionID, const std::string& symbol,
                                     const RequestOptions& options = {}) override;
  std::optional<OrderStatus> OrderState(const std::string& clOrdID) override {
    return orders_.state(clOrdID);
  }
  QueueReader<SecurityList>& GetSecurityLists() override { return securityLists.reader(); }
  Result<int64_t> SendMessage(const std::string& sessionID, const std::string& msgType,
                              const std::vector<Field>& fields) override;
  QueueReader<RawMessage>& GetRawMessages() override { return rawMessages.reader(); }
  Result<void> SetRecordConsumer(std::shared_ptr<RecordConsumer> consumer) override
      FIX_EXCLUDES(hookMu_);
  Result<void> SetHandOverHook(std::shared_ptr<HandOverHook> hook) override FIX_EXCLUDES(hookMu_);

  // The queue of records of type T, whose reader Get*() hands out: for a
  // test that fills it to see what the gateway does with a full queue.
  template <typename T>
  BoundedQueue<T>& queueOf() {
    if constexpr (std::is_same_v<T, ExecutionReport>) return execReports;
    if constexpr (std::is_same_v<T, MarketData>) return marketData;
    if constexpr (std::is_same_v<T, MarketDataReject>) return mdRejects;
    if constexpr (std::is_same_v<T, Position>) return positions;
    if constexpr (std::is_same_v<T, TradeCapture>) return trades;
    if constexpr (std::is_same_v<T, OrderStatus>) return orderStatuses;
    if constexpr (std::is_same_v<T, SecurityList>) return securityLists;
    if constexpr (std::is_same_v<T, RawMessage>) return rawMessages;
  }

  // The session with this ID, or null. The table never changes.
  std::shared_ptr<LPSession> session(const std::string& sessionID) const;
  const Timings& timings() const { return timings_; }

  // Waits until every task the gateway started (connect, reader, reconnect,
  // resend request) has ended; false after the time-out.
  bool waitForTasks(std::chrono::nanoseconds timeout) { return tasks_.waitIdle(timeout); }

  // ---- Outgoing application requests ----

  // A session that may send a request now: found, LOGGED_IN and with a
  // stream ("session not found: %s", "session not logged in: %s",
  // "connection not available").
  struct Sendable {
    LPSession* s;  // one of `sessions`, which live as long as the gateway
    std::shared_ptr<Stream> conn;
  };
  Result<Sendable> sendableSession(const std::string& sessionID);
  // Takes room under the throttle (or fails "throttled: ..." with nothing
  // sent), then numbers, stores and writes an application request; returns
  // its MsgSeqNum, or "failed to send <what>: <write error>" (the number
  // stays taken and the message stored, so a ResendRequest still brings
  // it). `extra` adds the session's and the call's fields after the
  // gateway's (codec/field_list.h), their secrets masked in the history.
  Result<int64_t> sendRequest(LPSession& s, Stream& conn, std::string_view msgType,
                              std::string fields, std::string_view what,
                              const ExtraFields& extra = {}, SendPacing pacing = {});
  // A request ID no earlier run of the gateway has made for the session:
  // "<prefix><session ID>-<start stamp>-<counter>".
  std::string newRequestID(const LPSession& s, std::string_view prefix);

  // ---- Order state (app/order_state.cpp) ----

  // Apply an execution report or a cancel reject to the state of its order
  // (found by ClOrdID, else OrigClOrdID; an order not heard of before is
  // added) and return the new state.
  OrderStatus trackExecutionReport(const LPSession& s, const MessageView& msg, Time now);
  OrderStatus trackCancelReject(const LPSession& s, const MessageView& msg, Time now);
  // Puts a copy of an order's state on orderStatuses, counting a drop when
  // the queue is full.
  void putOrderStatus(Batch& batch, LPSession& s, OrderStatus status);

  // ---- Application handlers, one per MsgType (run on the session's reader) ----

  void handleMarketDataSnapshot(Batch& batch, LPSession& s, const MessageView& msg);
  void handleMarketDataIncremental(Batch& batch, LPSession& s, const MessageView& msg);
  void handleMarketDataReject(Batch& batch, LPSession& s, const MessageView& msg);
  void handleExecutionReport(Batch& batch, LPSession& s, const MessageView& msg);
  void handleOrderCancelReject(Batch& batch, LPSession& s, const MessageView& msg);
  void handlePositionReport(Batch& batch, LPSession& s, const MessageView& msg);
  void handleRequestForPositionsAck(Batch& batch, LPSession& s, const MessageView& msg);
  void handleTradeCaptureReport(Batch& batch, LPSession& s, const MessageView& msg);
  void handleTradeCaptureReportAck(Batch& batch, LPSession& s, const MessageView& msg);
  void handleSecurityList(Batch& batch, LPSession& s, const MessageView& msg);
  // A RawMessage of the message, for a type the session names in
  // RawMessageTypes (app/raw_messages.cpp).
  void handleRawMessage(Batch& batch, LPSession& s, const MessageView& msg);

  // Counts a record that the queue named `queue` refused for the session;
  // logs the count at the first drop and then at most once per
  // timings_.dropReport while drops go on.
  void countDrop(Batch& batch, LPSession& s, DropCounter& counter, std::string_view queue);

  // The clock schedules read (Timings::wallClock, else the system's).
  WallClock& wallClock() const;

  // The market data subscriptions, for status and tests.
  const Subscriptions& subscriptions() const { return subscriptions_; }

 private:
  // A watch of the session's status, ready while `ready` says so of it.
  StatusWatch statusWatch(std::shared_ptr<LPSession> s, StatusWatch::Ready ready);

  // ---- SessionHost: what the sessions reach of the gateway ----
  void startTask(std::function<void()> fn) override;
  bool closing() const override { return closing_; }
  void statusChanged() override { statusWatchers_.notifyAll(); }
  void wakeTasks() override FIX_EXCLUDES(wakeMu_);
  // Call without holding any lock; `wanted` may take a session's mu.
  bool waitUnlessUnwanted(std::chrono::steady_clock::time_point deadline,
                          const std::function<bool()>& wanted) override FIX_EXCLUDES(wakeMu_);
  void connectionCutOff() override { execReports.wakePutters(); }
  std::shared_ptr<RecordConsumer> recordConsumer() override FIX_EXCLUDES(hookMu_);
  // Both ways of setting the consumer; `what` names it in the error.
  Result<void> setConsumer(std::shared_ptr<RecordConsumer> consumer, std::string_view what)
      FIX_EXCLUDES(hookMu_);
  bool handlesApplication(const LPSession& s, std::string_view msgType) const override;
  void handleApplication(Batch& batch, LPSession& s, std::string_view msgType,
                         const MessageView& msg) override;
  bool subscribed(const std::string& mdReqID) override { return subscriptions_.contains(mdReqID); }
  // A reconnect's request carries the fields the caller's last one had,
  // and waits for the throttle however the session's calls are paced:
  // refused, the subscription would be lost.
  Result<std::string> subscribe(const std::string& sessionID, const std::string& symbol) override
      FIX_EXCLUDES(callFieldsMu_) {
    return subscribeMarketData(sessionID, symbol, {.Fields = subscriptionFields(sessionID, symbol)},
                               kMaxThrottleWait);
  }
  // The fields of the call of the latest request for the symbol on the
  // session (app/market_data.cpp).
  std::vector<Field> subscriptionFields(const std::string& sessionID, const std::string& symbol)
      FIX_EXCLUDES(callFieldsMu_);
  // SubscribeMarketData, waiting up to `throttleWait` (none: the
  // session's setting) for the throttle.
  Result<std::string> subscribeMarketData(const std::string& sessionID, const std::string& symbol,
                                          const RequestOptions& options,
                                          std::optional<std::chrono::milliseconds> throttleWait);
  void unsubscribed(const std::string& mdReqID) override { subscriptions_.forget(mdReqID); }

  // The start stamp of request IDs: milliseconds since the epoch in base
  // 36, later than that of any gateway built before in this process.
  static std::string requestIDStamp();

  const Timings timings_;

  // Set by the first Connect: the record consumer is fixed from then on.
  std::atomic<bool> connectCalled_{false};

  // Set once Close() or the destructor begins: no new connect attempt or
  // reconnect starts.
  std::atomic<bool> closing_{false};
  // Held for the whole of Close(): the outermost lock, above every other.
  Mutex closeMu_;
  bool closed_ FIX_GUARDED_BY(closeMu_) = false;

  // Wakes heartbeat and reconnect tasks when a session is disconnected (or
  // connected by the caller), so they end at once instead of at their next
  // tick. A leaf: it may be taken under a session's own lock, which is
  // private to the session.
  Mutex wakeMu_;
  CondVar wakeCv_;
  uint64_t disconnects_ FIX_GUARDED_BY(wakeMu_) = 0;

  // The Waiters watching a status (WatchStatus, WaitForStatusChange); its
  // lock a leaf.
  StatusWatchers statusWatchers_;

  // Constant after construction.
  std::map<std::string, std::shared_ptr<LPSession>> sessions;

  BoundedQueue<ExecutionReport> execReports;
  BoundedQueue<MarketData> marketData;
  BoundedQueue<MarketDataReject> mdRejects;
  BoundedQueue<Position> positions;
  BoundedQueue<TradeCapture> trades;
  BoundedQueue<OrderStatus> orderStatuses;
  BoundedQueue<SecurityList> securityLists;
  BoundedQueue<RawMessage> rawMessages;

  // Request IDs: the stamp of this gateway's start, and a count of the IDs
  // made since.
  const std::string idStamp_ = requestIDStamp();
  std::atomic<uint64_t> idCounter_{0};

  // The record consumer, fixed from the first Connect on (its lock a leaf).
  SharedMutex hookMu_;
  std::shared_ptr<RecordConsumer> consumer_ FIX_GUARDED_BY(hookMu_);

  // Every session's market data subscriptions (its lock a leaf).
  Subscriptions subscriptions_;
  // (session, symbol) -> the call's fields of its latest request, which a
  // reconnect sends again (its lock a leaf).
  Mutex callFieldsMu_;
  std::map<std::pair<std::string, std::string>, std::vector<Field>> callFields_
      FIX_GUARDED_BY(callFieldsMu_);

  // The latest quote of each symbol (its lock a leaf).
  QuoteCache quotes_;

  // The orders' latest states, by every ClOrdID they have had (its lock a
  // leaf).
  OrderStore orders_;

  // Last: its threads use everything above, so it is joined (by the
  // destructor) before anything else goes.
  TaskGroup tasks_;
};

// A gateway with the given timings, for tests and the fast driver; programs
// call NewFIXGateway.
Result<std::shared_ptr<GatewayImpl>> newGatewayImpl(const GatewayConfig& config,
                                                    const Timings& timings,
                                                    const QueueCapacities& capacities = {});

}  // namespace fix
