// GatewayImpl: the gateway behind the FIXGateway face, with the session
// layer and the application handlers as its internal operations. The
// library's sources and its tests include this header; programs use
// gateway.h. All decoding runs on the reader task of the session that
// received the message, one message at a time, in the order received.
//
// The gateway is the set of sessions plus what they share: the queues, the
// quote cache, the subscription maps and the order book. Each session
// (LPSession) owns its state and its locks, so one counterparty's stall
// costs that session only: no network or disk I/O runs under a lock that
// another session takes.
//
// Threads: per logged-on connection, one reader, which also sends our
// Heartbeats and watches the peer's silence; per Connect, one connect
// attempt; per lost session with reconnects on, one reconnect task; per
// ResendRequest we ask for, one short task. All of them belong to the
// gateway's TaskGroup and are joined by Close() or the destructor; none holds
// an owning reference to the gateway.
//
// Locks, in the order in which they may nest (a lock is only taken while
// holding locks above it, never below):
//   0. the gateway's `closeMu_`, held by Close() for its whole run;
//   1. each session's outbound path's send lock (session/outbound_path.h):
//      taking an outgoing number, storing the message and writing it are
//      one step, so numbers reach the wire in order. A blocked write holds
//      this lock and no other;
//   2. each session's `mu`: its Status, conn, LastHeartbeat, numbers,
//      sequence file, held messages and subscriptions. Never held across a
//      network write or read; the sequence file's save runs under it;
//   3. the gateway's `mu`: the subscription maps shared by all sessions;
//   4. leaves, under which nothing else is taken: each session's
//      outbound path's store lock (its message store and `.msgs` file: the
//      append of a message under the send lock, the read back of an old one
//      for a resend),
//      `quoteCacheMu`,
//      `ordersMu_` (the orders' latest states), `wakeMu_`,
//      `statusWatchMu_`, the task group's, the queues', Signals' and
//      streams' own locks and the logger's.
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
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "fix/app/order_book.h"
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
#include "fix/session/connection.h"
#include "fix/session/counters.h"
#include "fix/session/inbound_sequence.h"
#include "fix/session/message_store.h"
#include "fix/session/outbound_path.h"
#include "fix/session/period_file.h"
#include "fix/session/schedule.h"
#include "fix/session/sequence_file.h"
#include "fix/session/write_failures.h"
#include "fix/transport/stream.h"

namespace fix {

// Final orders whose state the gateway keeps (open ones are always kept).
inline constexpr size_t kFinalOrdersKept = 10000;

// One configured FIX session and its state.
struct LPSession final : OutboundNumbers {
  // Builds the session and its outbound path over the store directory; the
  // sequence numbers and the history are loaded by loadSequenceNumbers.
  LPSession(const SessionSettings& settings, const std::string& storeDir, const Timings& timings);
  LPSession(const LPSession&) = delete;
  LPSession& operator=(const LPSession&) = delete;

  // Configuration: constant after construction.
  std::string ID;
  std::string Name;
  std::string Host;
  int64_t Port = 0;
  std::string SenderCompID;
  std::string TargetCompID;
  std::string Username;
  std::string Password;
  std::string TradingAccount;
  std::string BeginString = "FIX.4.4";
  bool SSL = false;
  bool UseProxy = false;
  std::string ProxyHost;
  int64_t ProxyPort = 0;
  std::string ProxyUsername;
  std::string ProxyPassword;
  bool ResetSeqNumFlag = false;
  std::chrono::seconds HeartBtInt{30};
  std::chrono::seconds ReconnectInterval{0};  // 0: a lost session stays down
  bool BusyPoll = false;                      // the reader spins on the socket
  int ReaderCPU = -1;                         // the reader's CPU; -1: any
  std::chrono::seconds MaxLatency{120};       // SendingTime's distance from our clock; 0: any
  std::string storeDir;
  // The primary host (the fields above), then the backups, in the order
  // attempts try them.
  std::vector<Endpoint> hosts;

  // The session's state. Taken under the outbound path's send lock for a
  // number, never the other way round.
  mutable SharedMutex mu;

  // When the reader last took a complete message off the connection (the
  // Logon answer counts): the peer's silence is measured from it.
  std::atomic<std::chrono::steady_clock::time_point> lastInbound{};
  // Numbers the TestReqIDs of our TestRequests, across connections.
  std::atomic<uint64_t> testRequests{0};

  std::string Status FIX_GUARDED_BY(mu) = kDisconnected;
  // The index in `hosts` of the host connected to or being tried; -1 while
  // DISCONNECTED.
  int hostInUse FIX_GUARDED_BY(mu) = -1;
  Time LastHeartbeat FIX_GUARDED_BY(mu) = kZeroTime;
  // The session's stream, from the TCP connect to its close.
  std::shared_ptr<Connection> conn FIX_GUARDED_BY(mu);
  int64_t OutSeqNum FIX_GUARDED_BY(mu) = 0;
  // The last inbound number handled in order: every message up to it has
  // been dispatched, and the next one expected is InSeqNum + 1.
  int64_t InSeqNum FIX_GUARDED_BY(mu) = 0;
  // The last inbound number whose records are on their queues: what the
  // sequence file holds, so that a message is never counted before it has
  // been handed over (a crash may bring it again, never lose it).
  int64_t InSeqNumHandedOver FIX_GUARDED_BY(mu) = 0;
  // The highest number handled on a connection whose records were then
  // not handed over: the next logon asks for them again, and a sequence
  // reset abandons them (it logs how many).
  int64_t InSeqNumNotHandedOver FIX_GUARDED_BY(mu) = 0;
  // A hand-over hook takes the session's records (set with the gateway's
  // hook, before the first Connect): its resets then say what they abandon.
  std::atomic<bool> handsOver{false};
  SequenceFile seqFile FIX_GUARDED_BY(mu);
  // Names the session's current reconnect series: a lost connection starts
  // one with a new value, and the caller's Connect and Disconnect move it
  // on, which ends a series in progress.
  uint64_t reconnectSeries FIX_GUARDED_BY(mu) = 0;
  // How many times the caller has called Disconnect: a Connect attempt
  // under way when it changes gives up.
  uint64_t callerDisconnects FIX_GUARDED_BY(mu) = 0;
  // symbol -> MDReqID of the latest MarketDataRequest sent on this session:
  // what a reconnect sends again (while that MDReqID is in mdSubscriptions).
  std::map<std::string, std::string> mdRequests FIX_GUARDED_BY(mu);
  // The connect attempt under way, which Close() and the gateway's end
  // cancel.
  std::shared_ptr<Cancellation> attempt FIX_GUARDED_BY(mu);
  // The inbound sequence rules' own state: messages held above a gap and
  // the ResendRequest awaited. Cleared at each logon.
  InboundSequence inbound FIX_GUARDED_BY(mu);

  // Records the session's reader dropped on full queues; counted without a
  // lock.
  struct Drops {
    DropCounter marketData, mdRejects, positions, trades, orderStatuses, securityLists;
  } drops;
  // The schedule (session/scheduled.cpp), if the session has one: constant.
  // Its Connect arms it, and its task logs it on and off by the clock.
  std::optional<Schedule> schedule;
  bool ResetOnLogout = false;
  bool ResetOnDisconnect = false;
  PeriodFile periodFile;
  // Armed by Connect, disarmed by Disconnect and the gateway's end; each
  // arming has its own number, and its task ends once it is not current.
  bool armed FIX_GUARDED_BY(mu) = false;
  uint64_t armings FIX_GUARDED_BY(mu) = 0;
  // When the period of the numbers in use began (kZeroTime: not known yet).
  Time periodBegan FIX_GUARDED_BY(mu) = kZeroTime;
  // The next Logon starts both numbers at 1 and says so with 141=Y.
  bool logonResets FIX_GUARDED_BY(mu) = false;
  // Logouts written and received until the latest Logon: more at the end
  // of its connection means one was exchanged.
  uint64_t logoutsAtLogon FIX_GUARDED_BY(mu) = 0;

  // What monitoring reads (MetricsSnapshot).
  SessionCounters counters;
  // Failed saves of the sequence file.
  WriteFailures seqFileSaves{WriteFailures::File::kSequenceNumbers};

  // Every message we send: number, frame, store, write, and the resend walk.
  OutboundPath outbound;

  // ---- Sequence numbers ----

  // Reads the sequence file and indexes the history up to OutSeqNum; once,
  // before any task can reach the session.
  void loadSequenceNumbers() FIX_EXCLUDES(mu);
  // Saves OutSeqNum and InSeqNumHandedOver; a failure is noted in
  // seqFileSaves, and the numbers in memory go on.
  Result<void> saveSequenceNumbers() FIX_REQUIRES(mu);
  // Numbers start again from 1 both ways, and nothing stored is resent.
  void resetSequenceNumbers() FIX_EXCLUDES(mu);
  // Before a reset of the inbound numbers, with a hand-over hook: logs how
  // many messages received this run were not handed over, and so are
  // abandoned, since the counterparty can no longer resend them.
  void noteAbandoned() FIX_REQUIRES(mu);

  // OutboundNumbers, for the outbound path (under its send lock).
  int64_t takeOutSeqNum() override FIX_EXCLUDES(mu);
  ResendTarget resendTarget() override FIX_EXCLUDES(mu);

 private:
  void readSequenceFile() FIX_REQUIRES(mu);
};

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
};

class GatewayImpl final : public FIXGateway, public std::enable_shared_from_this<GatewayImpl> {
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
  Result<std::unique_ptr<WatchableQueue>> WatchStatus(const std::string& sessionID,
                                                      const std::string& status) override;
  Result<void> Disconnect(const std::string& sessionID) override;
  Result<void> Close() override;
  Result<std::string> SubscribeMarketData(const std::string& sessionID,
                                          const std::string& symbol) override;
  QueueReader<MarketData>& GetMarketData() override { return marketData; }
  QueueReader<MarketDataReject>& GetMarketDataRejects() override { return mdRejects; }
  QueueReader<ExecutionReport>& GetExecReports() override { return execReports; }
  QueueReader<Position>& GetPositions() override { return positions; }
  QueueReader<TradeCapture>& GetTrades() override { return trades; }
  QueueReader<OrderStatus>& GetOrderStatuses() override { return orderStatuses; }
  std::shared_ptr<const MarketData> CachedQuote(const std::string& symbol) override;

  // Trading (app/orders.cpp, app/order_state.cpp, app/market_data.cpp).
  Result<std::string> SendOrder(const std::string& sessionID, const NewOrder& order) override;
  Result<void> RestoreOrder(const std::string& sessionID, const NewOrder& order,
                            const std::vector<std::string>& earlierClOrdIDs = {}) override;
  Result<std::string> CancelOrder(const std::string& sessionID, const std::string& origClOrdID,
                                  const std::string& clOrdID = "") override;
  Result<std::string> ReplaceOrder(const std::string& sessionID, const std::string& origClOrdID,
                                   const OrderChange& change) override;
  Result<std::string> RequestOrderStatus(const std::string& sessionID,
                                         const std::string& clOrdID) override;
  Result<std::string> RequestPositions(const std::string& sessionID,
                                       const std::string& account = "") override;
  Result<std::string> RequestTradeCaptureReports(const std::string& sessionID) override;
  Result<std::string> RequestSecurityList(const std::string& sessionID) override;
  Result<void> UnsubscribeMarketData(const std::string& sessionID,
                                     const std::string& symbol) override;
  std::optional<OrderStatus> OrderState(const std::string& clOrdID) override
      FIX_EXCLUDES(ordersMu_);
  QueueReader<SecurityList>& GetSecurityLists() override { return securityLists; }
  Result<void> SetHandOverHook(std::shared_ptr<HandOverHook> hook) override FIX_EXCLUDES(mu);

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
    std::shared_ptr<LPSession> s;
    std::shared_ptr<Stream> conn;
  };
  Result<Sendable> sendableSession(const std::string& sessionID) FIX_EXCLUDES(mu);
  // Numbers, stores and writes an application request; returns its
  // MsgSeqNum, or "failed to send <what>: <write error>" (the number stays
  // taken and the message stored, so a ResendRequest still brings it).
  Result<int64_t> sendRequest(LPSession& s, Stream& conn, std::string_view msgType,
                              std::string fields, std::string_view what);
  // A request ID no earlier run of the gateway has made for the session:
  // "<prefix><session ID>-<start stamp>-<counter>".
  std::string newRequestID(const LPSession& s, std::string_view prefix);

  // ---- Order state (app/order_state.cpp) ----

  using TrackedOrder = fix::TrackedOrder;
  // Records an order being sent (OrdStatus PENDING_NEW); fails with
  // "duplicate ClOrdID: %s" when its ClOrdID is known already.
  Result<void> trackNewOrder(const LPSession& s, OrderStatus status, std::string timeInForce)
      FIX_EXCLUDES(ordersMu_);
  // Records an order sent in an earlier run (RestoreOrder), known by its
  // ClOrdID and the earlier ones; fails with "duplicate ClOrdID: %s", and
  // adds nothing, when the book knows any of them. trackNewOrder is the
  // same without earlier IDs.
  Result<void> trackRestoredOrder(const LPSession& s, OrderStatus status, std::string timeInForce,
                                  const std::vector<std::string>& earlierIDs)
      FIX_EXCLUDES(ordersMu_);
  // A copy of the session's order known by any of its ClOrdIDs, or none.
  std::optional<TrackedOrder> trackedOrder(const std::string& sessionID, const std::string& clOrdID)
      FIX_EXCLUDES(ordersMu_);
  // Apply an execution report or a cancel reject to the state of its order
  // (found by ClOrdID, else OrigClOrdID; an order not heard of before is
  // added) and return the new state.
  OrderStatus trackExecutionReport(const LPSession& s, std::string_view msg, Time now)
      FIX_EXCLUDES(ordersMu_);
  OrderStatus trackCancelReject(const LPSession& s, std::string_view msg, Time now)
      FIX_EXCLUDES(ordersMu_);
  // Puts a copy of an order's state on orderStatuses, counting a drop when
  // the queue is full.
  void putOrderStatus(Batch& batch, LPSession& s, OrderStatus status);

  // ---- Session layer (run by the gateway's tasks) ----

  // Checks that the session may start a connect attempt ("session already
  // ..." when it is logged in or connecting), logs "Connecting to" and sets
  // CONNECTING.
  Result<void> beginConnect(LPSession& s) FIX_REQUIRES(s.mu);
  // Logs "Connecting to" for the session's host at `index` in s.hosts (the
  // primary's line as it always was, a backup's with its number), makes it
  // the host in use and sets CONNECTING.
  void tryHost(LPSession& s, size_t index) FIX_REQUIRES(s.mu);
  // One connect attempt; true when it logged in. With `series`, the attempt
  // belongs to that reconnect series and gives up, touching neither status
  // nor stream, once the caller's Connect or Disconnect has ended it. With
  // `callerDisconnects` (the count when the caller's Connect began), it
  // gives up the same way once the caller has called Disconnect since.
  bool connectSession(const std::shared_ptr<LPSession>& s,
                      std::optional<uint64_t> series = std::nullopt,
                      std::optional<uint64_t> callerDisconnects = std::nullopt);
  // One host's part of a connect attempt: dial, TLS, logon and the
  // reader's start. A failure leaves the status to the caller, which tries
  // the next host or ends the attempt.
  enum class HostOutcome { kLoggedIn, kFailed, kSuperseded };
  HostOutcome connectHost(const std::shared_ptr<LPSession>& s, const Endpoint& host,
                          Cancellation& cancel, const std::function<bool()>& superseded);
  // The reconnect task of a lost session: waits ReconnectInterval, tries,
  // doubles the wait after each failure (up to 60 s), and after a logon
  // sends the session's market data subscriptions again. Ends at once when
  // the caller's Connect or Disconnect ends the series.
  void reconnectLoop(const std::shared_ptr<LPSession>& s, uint64_t series);
  // Sends again, with fresh MDReqIDs, every subscription of the session
  // whose latest request was not rejected.
  void resubscribe(LPSession& s, uint64_t series);
  // Logs on over s.conn. On success returns the bytes that followed the
  // Logon answer in the stream, which the reader takes as its first input.
  Result<std::string> sendLogon(LPSession& s);

  // The reader task of one connection, which also sends our Heartbeats: it
  // ends once the session is no longer logged in on that same connection.
  void readMessages(const std::shared_ptr<LPSession>& s, std::shared_ptr<Connection> conn,
                    std::string carried);
  void processMessage(Batch& batch, LPSession& s, const std::shared_ptr<Connection>& conn,
                      std::string_view msg);
  // Runs the handler of the message's MsgType (or logs the type).
  void dispatch(Batch& batch, LPSession& s, const std::shared_ptr<Connection>& conn,
                std::string_view msg);
  // Pins the calling reader to the session's CPU, when it names one.
  void pinReader(const LPSession& s);
  // The "Received from" line every inbound message gets, the Logon answer too.
  static void logReceived(Batch& batch, const LPSession& s, std::string_view msg);
  // Checks CheckSum and BodyLength. A garbled message gets its "Message
  // validation error" line and false: it counts as never received.
  static bool validReceived(Batch& batch, const LPSession& s, std::string_view msg);
  Result<void> sendHeartbeat(LPSession& s, Stream& conn, std::string_view testReqID);
  // Our periodic Heartbeat, from the reader; false (the connection ended)
  // when it could not be written.
  bool sendScheduledHeartbeat(LPSession& s, const std::shared_ptr<Connection>& conn);
  // Our Heartbeat period for the session's HeartBtInt; the peer's silence is
  // measured in it too.
  Duration heartbeatPeriod(const LPSession& s) const;

  // The reader's watch over a silent peer. `asked` is when our unanswered
  // TestRequest went out, if one is. The watch is due HeartBtInt plus about
  // 20 % after the last inbound message, or one HeartBtInt after the
  // TestRequest.
  std::chrono::steady_clock::time_point silenceDue(
      const LPSession& s, std::optional<std::chrono::steady_clock::time_point> asked) const;
  // Once the watch is due: a TestRequest, or, when one went unanswered, a
  // Logout and the disconnect. False when the session has ended.
  bool onSilence(LPSession& s, const std::shared_ptr<Connection>& conn,
                 std::optional<std::chrono::steady_clock::time_point>& asked);
  // A TestRequest with a fresh TestReqID, through the send path.
  Result<void> sendTestRequest(LPSession& s, Stream& conn);

  // Checks MsgSeqNum against the number expected next (InboundSequence),
  // logs what it decided and, when a gap opens, starts a task that asks for
  // the missing range. An error means the message has no usable MsgSeqNum.
  // A `refused` message is numbered but never handled (InboundSequence).
  Result<InboundSequence::Decision> checkInSeq(Batch& batch, LPSession& s, std::string_view msg,
                                               std::string_view msgType, bool refused = false);
  // A task that sends a ResendRequest for from..to; the batch's held lines
  // go out before it can log.
  void askForResend(Batch& batch, LPSession& s, int64_t from, int64_t to);
  // Handles the held messages that follow InSeqNum, in order, after the
  // message that filled the gap; asks for the next missing range if one
  // remains.
  void handOverHeld(Batch& batch, LPSession& s, const std::shared_ptr<Connection>& conn);
  // Saves InSeqNum as handed over, once the batch that handled the messages
  // up to it has committed; a newer connection's numbers are left alone.
  void saveHandedOver(LPSession& s, const std::shared_ptr<Connection>& conn) FIX_EXCLUDES(s.mu);
  // After a hand-over that was not taken: the messages past the last one
  // handed over count as never received, so the next logon asks for them
  // again (a newer connection's numbers are left alone).
  void forgetUncounted(LPSession& s, const std::shared_ptr<Connection>& conn) FIX_EXCLUDES(s.mu);
  // The hook that takes the readers' records, if one is set.
  std::shared_ptr<HandOverHook> handOverHook() FIX_EXCLUDES(mu);
  Result<void> sendResendRequest(LPSession& s, int64_t beginSeqNo, int64_t endSeqNo);
  // Logs the request and serves it on the session's outbound path.
  void handleResendRequest(LPSession& s, std::string_view msg) FIX_EXCLUDES(s.mu);
  // Applies a SequenceReset; a reset to a number below the one expected is
  // refused with a session Reject, written to `conn` when there is one.
  void handleSequenceReset(LPSession& s, Stream* conn, std::string_view msg);

  // A Logout, with a Text when `text` is not empty, and its "Sent" line.
  Outbound logoutMessage(std::string_view text) const;
  static void logLogoutSent(const LPSession& s, int64_t msgSeqNum, std::string_view text);

  // Disconnect on behalf of a task of one connection: acts only while that
  // connection is still the session's (or no newer attempt has started),
  // and nobody else is ending it. A non-empty `logoutText` goes in the
  // Logout's Text (58), saying why.
  void disconnectFromTask(LPSession& s, const std::shared_ptr<Connection>& conn,
                          std::string_view logoutText = {}) FIX_EXCLUDES(s.mu);
  // The caller's Disconnect: the Logout handshake on the session's
  // connection (the Logout, then its answer, within the Logout deadline),
  // the close, and DISCONNECTED.
  void disconnectSession(LPSession& s) FIX_EXCLUDES(s.mu);
  // Ends what the session has under way for the gateway's end: cancels a
  // connect attempt, stops reconnects and, without `logout`, closes the
  // stream at once.
  void stopSession(LPSession& s, bool logout) FIX_EXCLUDES(s.mu);
  // Closes a connection that someone other than its reader ends, and wakes
  // that reader if it waits for room in a full queue.
  void cutOff(Connection& conn);

  // ---- Inbound handlers, one per MsgType (run on the session's reader) ----

  // What a handler is given: the batch of the read, the session, the
  // connection the message came on and the message.
  struct Inbound {
    Batch& batch;
    LPSession& s;
    const std::shared_ptr<Connection>& conn;
    std::string_view msg;
  };

  void onHeartbeat(const Inbound& in);
  void onTestRequest(const Inbound& in);
  void onResendRequest(const Inbound& in);
  void onReject(const Inbound& in);
  void onSequenceReset(const Inbound& in);
  void onLogout(const Inbound& in);
  void onBusinessMessageReject(const Inbound& in);

  void handleMarketDataSnapshot(Batch& batch, LPSession& s, std::string_view msg);
  void handleMarketDataIncremental(Batch& batch, LPSession& s, std::string_view msg);
  void handleMarketDataReject(Batch& batch, LPSession& s, std::string_view msg);
  void handleExecutionReport(Batch& batch, LPSession& s, std::string_view msg);
  void handleOrderCancelReject(Batch& batch, LPSession& s, std::string_view msg);
  void handlePositionReport(Batch& batch, LPSession& s, std::string_view msg);
  void handleRequestForPositionsAck(Batch& batch, LPSession& s, std::string_view msg);
  void handleTradeCaptureReport(Batch& batch, LPSession& s, std::string_view msg);
  void handleTradeCaptureReportAck(Batch& batch, LPSession& s, std::string_view msg);
  void handleSecurityList(Batch& batch, LPSession& s, std::string_view msg);

  // Counts a record that the queue named `queue` refused for the session;
  // logs the count at the first drop and then at most once per
  // timings_.dropReport while drops go on.
  void countDrop(Batch& batch, LPSession& s, DropCounter& counter, std::string_view queue);

  // Test seam: runs on the reader after it has handled the messages of a
  // read and before it hands their records over (a test kills the process
  // there). Set before Connect.
  std::function<void()> beforeHandOverForTest;

  // ---- Schedules (session/scheduled.cpp) ----

  // The clock schedules read (Timings::wallClock, else the system's).
  WallClock& wallClock() const;
  // Connect for a scheduled session: arms it and starts its task ("session
  // already armed" while it is).
  Result<void> armSchedule(const std::shared_ptr<LPSession>& s) FIX_EXCLUDES(s->mu);
  // Disconnect, Close and the gateway's end: the task stops.
  void disarmSchedule(LPSession& s) FIX_EXCLUDES(s.mu);
  // The task of one arming: logs on when a window opens (or the session is
  // armed inside one), logs out when it closes, logs out and on again when
  // a new period begins while logged on, and waits on the clock between.
  void scheduleLoop(const std::shared_ptr<LPSession>& s, uint64_t arming);
  // Whether a reconnect may try now: outside its window a scheduled session
  // waits for the next one instead.
  bool mayReconnect(const LPSession& s) const;
  // Run by sendLogon first: resets the numbers when a new period has begun
  // since the saved one (the old history kept under its period's name), or
  // a reset_on_logout/reset_on_disconnect reset is due. True when the Logon
  // must carry 141=Y.
  bool resetBeforeLogon(LPSession& s) FIX_EXCLUDES(s.mu);
  // Logouts written and received on the session so far.
  static uint64_t logoutsExchanged(const LPSession& s);
  // Run once a logged-on connection has ended: the reset_on_logout or
  // reset_on_disconnect reset, at once, so the files hold it too.
  void resetAfterEnd(LPSession& s) FIX_EXCLUDES(s.mu);

  // Subscription maps, for status and tests (copies taken under mu).
  std::map<std::string, std::string> mdSubscriptionsSnapshot();
  std::map<std::string, std::string> symbolSubscriptionsSnapshot();

 private:
  // Sets the session's status and wakes the watchers of statuses.
  void setStatus(LPSession& s, const char* status) FIX_REQUIRES(s.mu) FIX_EXCLUDES(statusWatchMu_);
  void addStatusWatcher(std::shared_ptr<Signal> signal) FIX_EXCLUDES(statusWatchMu_);
  void removeStatusWatcher(const std::shared_ptr<Signal>& signal) FIX_EXCLUDES(statusWatchMu_);
  friend class StatusWatch;
  // Runs fn on a thread of the gateway's task group (not once the gateway
  // is closing).
  void startTask(std::function<void()> fn);
  // Wakes the tasks that wait on wakeCv_, so they check their session again.
  void wakeTasks() FIX_EXCLUDES(wakeMu_);
  // Sleeps until the deadline (true) unless `wanted` turns false first
  // (false): it is checked at the start and whenever wakeTasks runs. Call
  // without holding any lock; `wanted` may take mu.
  bool waitUnlessUnwanted(std::chrono::steady_clock::time_point deadline,
                          const std::function<bool()>& wanted) FIX_EXCLUDES(wakeMu_);

  // The quote cache's writers: a full refresh's quote replaces the cached
  // one; an incremental entry merges into it.
  void storeQuote(const MarketData& md) FIX_EXCLUDES(quoteCacheMu);
  void mergeQuoteEntry(MarketData& md, std::string_view entryType, double price, double size)
      FIX_EXCLUDES(quoteCacheMu);

  // The order of a report or cancel reject: by ClOrdID, else by
  // OrigClOrdID, else a new one; its ClOrdID from the message becomes one
  // of its IDs.
  OrderBook::Order* orderOf(const LPSession& s, std::string_view msg) FIX_REQUIRES(ordersMu_);
  // The session's order known by the ID, or null.
  OrderBook::Order* sessionOrder(const LPSession& s, std::string_view clOrdID)
      FIX_REQUIRES(ordersMu_);
  // The start stamp of request IDs: milliseconds since the epoch in base
  // 36, later than that of any gateway built before in this process.
  static std::string requestIDStamp();

  const Timings timings_;

  // Set by the first Connect: the hand-over hook is fixed from then on.
  std::atomic<bool> connectCalled_{false};

  // Set once Close() or the destructor begins: no new connect attempt or
  // reconnect starts.
  std::atomic<bool> closing_{false};
  // Held for the whole of Close(): the outermost lock, above every other.
  Mutex closeMu_;
  bool closed_ FIX_GUARDED_BY(closeMu_) = false;

  // Wakes heartbeat and reconnect tasks when a session is disconnected (or
  // connected by the caller), so they end at once instead of at their next
  // tick.
  Mutex wakeMu_ FIX_ACQUIRED_AFTER(mu, LPSession::mu);
  CondVar wakeCv_;
  uint64_t disconnects_ FIX_GUARDED_BY(wakeMu_) = 0;

  // The Waiters watching a status (WatchStatus, WaitForStatusChange): each
  // change of any session's status wakes them all, and each looks again at
  // the one it watches.
  Mutex statusWatchMu_ FIX_ACQUIRED_AFTER(mu, LPSession::mu);
  std::vector<std::shared_ptr<Signal>> statusWatchers_ FIX_GUARDED_BY(statusWatchMu_);

  // Constant after construction.
  std::map<std::string, std::shared_ptr<LPSession>> sessions;

  BoundedQueue<ExecutionReport> execReports;
  BoundedQueue<MarketData> marketData;
  BoundedQueue<MarketDataReject> mdRejects;
  BoundedQueue<Position> positions;
  BoundedQueue<TradeCapture> trades;
  BoundedQueue<OrderStatus> orderStatuses;
  BoundedQueue<SecurityList> securityLists;

  // Request IDs: the stamp of this gateway's start, and a count of the IDs
  // made since.
  const std::string idStamp_ = requestIDStamp();
  std::atomic<uint64_t> idCounter_{0};

  SharedMutex mu FIX_ACQUIRED_AFTER(LPSession::mu);
  std::map<std::string, std::string> mdSubscriptions FIX_GUARDED_BY(mu);      // MDReqID -> symbol
  std::map<std::string, std::string> symbolSubscriptions FIX_GUARDED_BY(mu);  // symbol -> MDReqID
  std::shared_ptr<HandOverHook> handOverHook_ FIX_GUARDED_BY(mu);

  SharedMutex quoteCacheMu FIX_ACQUIRED_AFTER(mu, LPSession::mu);
  std::unordered_map<std::string, std::shared_ptr<const MarketData>> quoteCache
      FIX_GUARDED_BY(quoteCacheMu);

  // Orders by every ClOrdID they have had. Open orders stay; of the final
  // ones (filled, canceled, rejected, expired) the latest kFinalOrdersKept
  // stay, in the order they became final.
  Mutex ordersMu_ FIX_ACQUIRED_AFTER(mu, LPSession::mu);
  OrderBook orders_ FIX_GUARDED_BY(ordersMu_) = OrderBook(kFinalOrdersKept);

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
