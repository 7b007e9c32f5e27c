// FIXGateway: a FIX 4.4 initiator for liquidity providers and venues. It
// owns the configured sessions, the bounded queues on which decoded records
// are delivered and the quote cache. Every operation may be called from any
// thread.
//
// Lifetime: a gateway is built by NewFIXGateway and lives as long as its
// last shared reference. Its own threads (connect attempts, one reader per
// logged-on session, reconnects, resend requests) hold no reference to it.
// Close() logs every session out and ends those threads; releasing the last
// reference ends them too, and closes every stream without a Logout: a
// program that wants its sessions logged out calls Close() first. A
// WatchStatus() handle keeps the gateway alive while it is held.
//
//   auto gateway = fix::NewFIXGateway();   // the configuration from the environment
//   if (!gateway) { /* gateway.error().message() says what is wrong */ }
//   (*gateway)->Connect("RUZU2");          // returns at once; watch GetDetailedStatus()
//   std::optional<fix::MarketData> quote = (*gateway)->GetMarketData().take();
//   (*gateway)->Close();                   // Logout, and every thread ended
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fix/base/bounded_queue.h"
#include "fix/base/error.h"
#include "fix/config.h"
#include "fix/hand_over.h"
#include "fix/orders.h"
#include "fix/records.h"
#include "fix/session_metrics.h"

namespace fix {

class FIXGateway {
 public:
  FIXGateway() = default;
  FIXGateway(const FIXGateway&) = delete;
  FIXGateway& operator=(const FIXGateway&) = delete;
  virtual ~FIXGateway() = default;

  // Starts a connect attempt for the session and returns at once; the
  // attempt's progress shows in the log and in GetDetailedStatus(). Fails
  // with "session not found: %s" or "session already %s". A session with a
  // schedule (SessionSettings::StartTime and the keys beside it) is armed
  // instead: it logs on inside each of its windows and out at their ends
  // until Disconnect; "session already armed: %s" while it is.
  virtual Result<void> Connect(const std::string& sessionID) = 0;

  // A snapshot of every session, by ID, taken at one instant.
  virtual std::map<std::string, SessionInfo> GetDetailedStatus() = 0;

  // Every session's counters, by ID, for a monitoring exporter
  // (metrics/metrics_server.h serves them to Prometheus). Reading them takes
  // no lock the sessions' readers take.
  virtual std::map<std::string, SessionMetrics> MetricsSnapshot() = 0;

  // Waits, without polling, until the session's status is other than
  // `from` or the deadline passes, and returns the status then. Fails with
  // "session not found: %s".
  //
  //   gateway->Connect("RUZU2");
  //   auto status = gateway->WaitForStatusChange("RUZU2", fix::kConnecting, deadline);
  //   // CONNECTED while it logs on; wait again from there for LOGGED_IN
  virtual Result<std::string> WaitForStatusChange(
      const std::string& sessionID, const std::string& from,
      std::chrono::steady_clock::time_point deadline) = 0;

  // Waits, without polling, until the session's status is `status` or
  // `timeout` has passed, and returns the status then: `status` unless the
  // time ran out. Fails with "session not found: %s".
  //
  //   gateway->Connect("RUZU2");
  //   auto status = gateway->WaitForStatus("RUZU2", fix::kLoggedIn, std::chrono::seconds(15));
  //   if (!status || *status != fix::kLoggedIn) { /* not logged in (yet) */ }
  virtual Result<std::string> WaitForStatus(const std::string& sessionID, const std::string& status,
                                            std::chrono::steady_clock::duration timeout) = 0;

  // The wait for one connect attempt, after Connect: until the session is
  // LOGGED_IN, or DISCONNECTED because the attempt failed, or `timeout` has
  // passed; the status then (CONNECTING or CONNECTED when the time ran
  // out). A session that is DISCONNECTED already returns at once; one that
  // reconnects or keeps a schedule is waited for with WaitForStatus. Fails
  // with "session not found: %s".
  virtual Result<std::string> WaitForLogon(const std::string& sessionID,
                                           std::chrono::steady_clock::duration timeout) = 0;

  // Something a Waiter watches beside queues: ready while the session's
  // status is other than `status`. It holds the gateway alive. Fails with
  // "session not found: %s".
  //
  //   auto down = gateway->WatchStatus("RUZU2", fix::kLoggedIn);
  //   fix::Waiter waiter({&gateway->GetExecReports(), down->get()});
  //   // index 1: the session is no longer logged in
  virtual Result<std::unique_ptr<WatchableQueue>> WatchStatus(const std::string& sessionID,
                                                              const std::string& status) = 0;

  // Logs the session out (when a stream is open) and marks it DISCONNECTED;
  // a scheduled session is disarmed. The Logout is a handshake: the counterparty's answer is
  // awaited, within the Logout deadline, and counted before the stream closes.
  virtual Result<void> Disconnect(const std::string& sessionID) = 0;

  // Closes the gateway: logs out every logged-in session (side by side,
  // each with its Logout deadline), cancels connect attempts and reconnects
  // under way, and ends every thread the gateway started; returns once they
  // have ended. Takers blocked on the queues then wake with nothing. A
  // second Close() does nothing; a later Connect fails with "gateway
  // closed". Fails when called from one of the gateway's own threads.
  virtual Result<void> Close() = 0;

  // Sends a MarketDataRequest for the symbol on a logged-in session; returns
  // its MDReqID. `options` adds fields after the gateway's and the
  // session's (fields.h); a reconnect sends the request again with the
  // same fields.
  virtual Result<std::string> SubscribeMarketData(const std::string& sessionID,
                                                  const std::string& symbol,
                                                  const RequestOptions& options = {}) = 0;

  // The queues on which records arrive (capacities 10000, 100, 1000, 1000,
  // 5000, 1000), as their taking side: a consumer takes, waits and watches
  // (Waiter); only the gateway puts. Each is the same queue for the
  // gateway's life. GetOrderStatuses() gets the latest state of an order after
  // each execution report or cancel reject for it. A full queue drops new
  // records, except GetExecReports():
  // its put waits for room, and while it waits that session's reader stops,
  // so an application that receives execution reports must drain it. Drops
  // are counted per session in GetDetailedStatus() (SessionInfo::Dropped).
  virtual QueueReader<MarketData>& GetMarketData() = 0;
  virtual QueueReader<MarketDataReject>& GetMarketDataRejects() = 0;
  virtual QueueReader<ExecutionReport>& GetExecReports() = 0;
  virtual QueueReader<Position>& GetPositions() = 0;
  virtual QueueReader<TradeCapture>& GetTrades() = 0;
  virtual QueueReader<OrderStatus>& GetOrderStatuses() = 0;

  // The latest quote for a symbol, or null: a shared record that is never
  // modified.
  virtual std::shared_ptr<const MarketData> CachedQuote(const std::string& symbol) = 0;

  // ---- Trading ----
  // Each request is checked before it takes a number: a session that is not
  // logged in, a symbol, account or ID holding SOH, '=' or another control
  // byte, a quantity that is not positive or a price that is not finite
  // fails with a clear error and sends nothing. Each returns the ID that
  // ties the answers to it.

  // NewOrderSingle (35=D); returns its ClOrdID. A ClOrdID the gateway
  // already knows fails with "duplicate ClOrdID: %s".
  virtual Result<std::string> SendOrder(const std::string& sessionID, const NewOrder& order) = 0;
  // Tells the gateway of an order the session sent in an earlier run, for
  // a program that keeps its orders across restarts: CancelOrder,
  // ReplaceOrder, RequestOrderStatus and OrderState then know it. `order`
  // holds its terms and its latest ClOrdID; `earlierClOrdIDs` the ones it
  // had before a replace. Sends nothing. Its state is "PENDING_NEW" until an
  // execution report about it arrives (a RequestOrderStatus brings one), and
  // it is kept like any other order. The terms are checked as SendOrder's;
  // fails with "session not found: %s", and with "duplicate ClOrdID: %s"
  // when the gateway knows one of its ClOrdIDs already.
  virtual Result<void> RestoreOrder(const std::string& sessionID, const NewOrder& order,
                                    const std::vector<std::string>& earlierClOrdIDs = {}) = 0;
  // OrderCancelRequest (35=F) for an order the gateway knows by
  // `origClOrdID` (any ClOrdID it has had), with the terms it keeps of it;
  // an order it has not heard of fails with "unknown order: %s". Returns
  // the cancel's ClOrdID (`clOrdID`, or one the gateway makes).
  virtual Result<std::string> CancelOrder(const std::string& sessionID,
                                          const std::string& origClOrdID,
                                          const std::string& clOrdID = "",
                                          const RequestOptions& options = {}) = 0;
  // OrderCancelReplaceRequest (35=G) for a known order, as CancelOrder;
  // returns the new ClOrdID.
  virtual Result<std::string> ReplaceOrder(const std::string& sessionID,
                                           const std::string& origClOrdID,
                                           const OrderChange& change) = 0;
  // OrderStatusRequest (35=H) for an order the gateway knows (by any of its
  // ClOrdIDs; "unknown order: %s" otherwise); the answer is an execution
  // report with ExecType "I" (order status, kept as received). Returns the
  // order's current ClOrdID.
  virtual Result<std::string> RequestOrderStatus(const std::string& sessionID,
                                                 const std::string& clOrdID,
                                                 const RequestOptions& options = {}) = 0;
  // RequestForPositions (35=AN) for `account` (empty: the session's trading
  // account); returns its PosReqID.
  virtual Result<std::string> RequestPositions(const std::string& sessionID,
                                               const std::string& account = "",
                                               const RequestOptions& options = {}) = 0;
  // TradeCaptureReportRequest (35=AD) for all trades; returns its
  // TradeRequestID.
  virtual Result<std::string> RequestTradeCaptureReports(const std::string& sessionID,
                                                         const RequestOptions& options = {}) = 0;
  // SecurityListRequest (35=x) for all securities; the answer arrives on
  // GetSecurityLists(). Returns its SecurityReqID.
  virtual Result<std::string> RequestSecurityList(const std::string& sessionID,
                                                  const RequestOptions& options = {}) = 0;
  // MarketDataRequest (35=V, 263=2) ending the symbol's subscription on
  // the session (its latest request for the symbol), which the gateway then
  // forgets: a reconnect does not send it again. Fails with "not
  // subscribed: %s" when the session has no such subscription.
  virtual Result<void> UnsubscribeMarketData(const std::string& sessionID,
                                             const std::string& symbol,
                                             const RequestOptions& options = {}) = 0;
  // The latest state of an order by any ClOrdID it has had, from the
  // execution reports and cancel rejects received ("PENDING_NEW" from
  // SendOrder until the first arrives); none for an order the gateway has
  // not heard of. Open orders are kept; of the final ones (FILLED,
  // CANCELED, REJECTED, EXPIRED), the latest 10,000.
  virtual std::optional<OrderStatus> OrderState(const std::string& clOrdID) = 0;
  // Security lists (capacity 100; a full queue drops new ones).
  virtual QueueReader<SecurityList>& GetSecurityLists() = 0;

  // ---- Any application message ----
  // Sends an application message of the type the program names, with the
  // session's Message fields (SessionSettings::Fields) and then `fields`
  // after the standard header: numbered, stored, resent from the store and
  // logged like every request. Returns its MsgSeqNum. Fails with "invalid
  // MsgType: ..." for an empty type or one holding anything but letters
  // and digits, "session MsgType not allowed: %s" for a session message
  // (0-5, A), and on a field as SessionFields refuses one; nothing is sent
  // then.
  //
  //   gateway->SendMessage("LPX", "U7", {{.Tag = 20001, .Value = "ON"}});
  virtual Result<int64_t> SendMessage(const std::string& sessionID, const std::string& msgType,
                                      const std::vector<Field>& fields) = 0;
  // The received messages of the types a session names in
  // SessionSettings::RawMessageTypes (capacity 1000; a full queue drops new
  // ones, counted in SessionInfo::Dropped).
  virtual QueueReader<RawMessage>& GetRawMessages() = 0;

  // Hands the records of the kinds `consumer` names to it, on the reader
  // of the session they came from, instead of their queues (null: back to
  // the queues): the low-latency way in, with no queue and no second
  // thread. Which thread calls it, how long it may take and what its answer
  // means are in hand_over.h. One consumer at a time; set before the first
  // Connect; fails with "record consumer must be set before the first
  // Connect" after it.
  //
  //   class Strategy : public fix::RecordConsumer {
  //     fix::RecordKinds kinds() const override { return {fix::RecordKind::kMarketData}; }
  //     bool consume(fix::HandOver& read) override { /* on the reader */ return true; }
  //   };
  //   gateway->SetRecordConsumer(std::make_shared<Strategy>());
  virtual Result<void> SetRecordConsumer(std::shared_ptr<RecordConsumer> consumer) = 0;

  // The same for a durable consumer of every record: a message counts as
  // received only once the hook has taken its records (hand_over.h). Fails
  // with "hand-over hook must be set before the first Connect" after it.
  virtual Result<void> SetHandOverHook(std::shared_ptr<HandOverHook> hook) = 0;
};

// Builds a gateway for the configured sessions: creates the store directory
// and loads each session's sequence numbers. Fails when a session has no ID,
// an ID that cannot name a file, or the ID of another, and on a setting out
// of its range (a HeartBtInt below 1 second, a ReconnectInterval, a CPU).
Result<std::shared_ptr<FIXGateway>> NewFIXGateway(const GatewayConfig& config);

// The same, with the configuration of configFromEnvironment().
Result<std::shared_ptr<FIXGateway>> NewFIXGateway();

}  // namespace fix
