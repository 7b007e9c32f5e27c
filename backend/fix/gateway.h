// FIXGateway: the one gateway object of a process. It owns the configured
// sessions, the bounded queues on which decoded records are delivered, the
// subscription maps and the quote cache. Every public operation may be called
// from any thread. The gateway is created by NewFIXGateway and lives until
// the process ends; the tasks it starts (connect, reader, heartbeat, resend
// request) each hold a shared reference to it and to their session.
//
// Locks: `mu` guards the changing fields of every session and the
// subscription maps; `quoteCacheMu` guards the quote cache; each session's
// `msgStoreMu` guards its message store. No operation holds two at once and
// none is re-entered; no lock is held while a stream is read or a record is
// put on a queue.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "fix/base/bounded_queue.h"
#include "fix/base/error.h"
#include "fix/base/text.h"
#include "fix/base/timings.h"
#include "fix/records.h"
#include "fix/session/sequence_file.h"
#include "fix/transport/stream.h"

namespace fix {

// One configured FIX session to a liquidity provider or venue.
struct LPSession {
  LPSession(std::string id, std::string storeDir)
      : ID(id), storeDir(storeDir), seqFile(std::move(storeDir), id) {}
  LPSession(const LPSession&) = delete;
  LPSession& operator=(const LPSession&) = delete;

  // Configuration: constant after construction.
  const std::string ID;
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
  const std::string storeDir;

  // Guarded by FIXGateway::mu.
  std::string Status = kDisconnected;
  Time LastHeartbeat = kZeroTime;
  std::shared_ptr<Stream> conn;
  int64_t OutSeqNum = 0;
  int64_t InSeqNum = 0;
  SequenceFile seqFile;

  // Guarded by msgStoreMu.
  mutable std::shared_mutex msgStoreMu;
  std::unordered_map<int64_t, std::string> msgStore;
};

class FIXGateway : public std::enable_shared_from_this<FIXGateway> {
 public:
  // Builds a gateway with the given timings; NewFIXGateway uses the
  // production values. Reads the environment, creates the store directory
  // and loads every session's sequence numbers.
  explicit FIXGateway(const Timings& timings);
  FIXGateway(const FIXGateway&) = delete;
  FIXGateway& operator=(const FIXGateway&) = delete;

  // ---- Public operations ----

  // Starts a connect attempt for the session and returns at once. Fails with
  // "session not found: %s" or "session already %s".
  Result<void> Connect(const std::string& sessionID);

  // A snapshot of every session, taken under one read lock.
  std::map<std::string, SessionInfo> GetDetailedStatus();

  // Logs the session out (when a stream is open) and marks it DISCONNECTED.
  Result<void> Disconnect(const std::string& sessionID);

  // Sends a MarketDataRequest for the symbol; returns its MDReqID.
  Result<std::string> SubscribeMarketData(const std::string& sessionID,
                                          const std::string& symbol);

  // The gateway's queues. Consumers take records; the gateway puts them.
  // An application that receives execution reports must drain
  // GetExecReports(): its put waits for room and so stops that session's
  // reader while the queue is full.
  BoundedQueue<MarketData>& GetMarketData() { return marketData; }
  BoundedQueue<MarketDataReject>& GetMarketDataRejects() { return mdRejects; }
  BoundedQueue<ExecutionReport>& GetExecReports() { return execReports; }
  BoundedQueue<Position>& GetPositions() { return positions; }
  BoundedQueue<TradeCapture>& GetTrades() { return trades; }
  BoundedQueue<OrderStatus>& GetOrderStatuses() { return orderStatuses; }

  // The latest quote for a symbol, if any (a shared, never-modified record).
  std::shared_ptr<const MarketData> cachedQuote(const std::string& symbol);

  // The session with this ID, or null. The table never changes.
  std::shared_ptr<LPSession> session(const std::string& sessionID) const;
  const Timings& timings() const { return timings_; }

  // Waits until every task the gateway started (connect, reader, heartbeat,
  // resend request) has ended; false after the time-out.
  bool waitForTasks(std::chrono::nanoseconds timeout);

  // ---- Session layer (internal; called by the gateway's tasks and tests) ----

  void loadSequenceNumbers(LPSession& s);
  int64_t getNextOutSeqNum(LPSession& s);      // caller holds mu for writing
  Result<void> saveSequenceNumbers(LPSession& s);  // caller holds mu for writing
  void resetSequenceNumbers(LPSession& s);

  void storeMessage(LPSession& s, int64_t seqNum, const std::string& msg);
  std::optional<std::string> getStoredMessage(LPSession& s, int64_t seqNum);

  void connectSession(const std::shared_ptr<LPSession>& s);
  // Logs on over s.conn. On success returns the bytes that followed the
  // Logon answer in the stream, which the reader takes as its first input.
  Result<std::string> sendLogon(LPSession& s);

  // The reader and heartbeat tasks of one connection: each ends once the
  // session is no longer logged in on that same connection.
  void readMessages(const std::shared_ptr<LPSession>& s, std::shared_ptr<Stream> conn,
                    std::string carried);
  void processMessage(LPSession& s, const std::shared_ptr<Stream>& conn, std::string_view msg);
  // The "Received from" line every inbound message gets, the Logon answer too.
  static void logReceived(const LPSession& s, std::string_view msg);
  void heartbeatLoop(const std::shared_ptr<LPSession>& s, std::shared_ptr<Stream> conn);
  Result<void> sendHeartbeat(LPSession& s, Stream& conn, std::string_view testReqID);

  Result<void> validateAndUpdateInSeq(LPSession& s, std::string_view msg);
  Result<void> sendResendRequest(LPSession& s, int64_t beginSeqNo, int64_t endSeqNo);
  void handleResendRequest(LPSession& s, std::string_view msg);
  std::string addPossDupFlag(std::string_view msg);
  // Sends a SequenceReset numbered `msgSeqNum` (a gap fill carries the first
  // number it replaces and consumes no outgoing number).
  Result<void> sendSequenceReset(LPSession& s, Stream& conn, int64_t msgSeqNum,
                                 int64_t newSeqNo, bool gapFill);
  void handleSequenceReset(LPSession& s, std::string_view msg);

  // Disconnect on behalf of a task of one connection: acts only while that
  // connection is still the session's (or no newer attempt has started).
  void disconnectFromTask(LPSession& s, const std::shared_ptr<Stream>& conn);

  // ---- Application decoders (internal; run on the session's reader task) ----

  void handleMarketDataSnapshot(LPSession& s, std::string_view msg);
  void handleMarketDataIncremental(LPSession& s, std::string_view msg);
  void handleMarketDataReject(LPSession& s, std::string_view msg);
  void handleExecutionReport(LPSession& s, std::string_view msg);
  void handleOrderCancelReject(LPSession& s, std::string_view msg);
  void handlePositionReport(LPSession& s, std::string_view msg);
  void handleRequestForPositionsAck(LPSession& s, std::string_view msg);
  void handleTradeCaptureReport(LPSession& s, std::string_view msg);
  void handleTradeCaptureReportAck(LPSession& s, std::string_view msg);

  // Subscription maps, for status and tests (copies taken under mu).
  std::map<std::string, std::string> mdSubscriptionsSnapshot();
  std::map<std::string, std::string> symbolSubscriptionsSnapshot();

 private:
  void disconnectLocked(LPSession& s);  // caller holds mu for writing
  // Runs fn on a detached thread that holds a reference to the gateway.
  void startTask(std::function<void()> fn);

  const Timings timings_;

  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ = 0;  // guarded by tasksMu_

  // Wakes heartbeat tasks when a session is disconnected, so they end at
  // once instead of at their next tick.
  std::mutex wakeMu_;
  std::condition_variable wakeCv_;
  uint64_t disconnects_ = 0;  // guarded by wakeMu_

  // Constant after construction.
  std::map<std::string, std::shared_ptr<LPSession>> sessions;

  BoundedQueue<ExecutionReport> execReports{1000};
  BoundedQueue<MarketData> marketData{10000};
  BoundedQueue<MarketDataReject> mdRejects{100};
  BoundedQueue<Position> positions{1000};
  BoundedQueue<TradeCapture> trades{5000};
  BoundedQueue<OrderStatus> orderStatuses{1000};

  std::shared_mutex mu;
  // Guarded by mu.
  std::map<std::string, std::string> mdSubscriptions;      // MDReqID -> symbol
  std::map<std::string, std::string> symbolSubscriptions;  // symbol -> MDReqID
  std::map<std::string, bool> posSubscriptions;            // never used

  std::shared_mutex quoteCacheMu;
  // Guarded by quoteCacheMu.
  std::unordered_map<std::string, std::shared_ptr<const MarketData>> quoteCache;
};

// Builds the gateway from the environment with production timings.
std::shared_ptr<FIXGateway> NewFIXGateway();

// The environment helpers of the configuration: an unset or empty variable
// gives the default.
std::string getEnvOrDefault(const char* key, const std::string& defaultValue);
int64_t getEnvIntOrDefault(const char* key, int64_t defaultValue);

}  // namespace fix
