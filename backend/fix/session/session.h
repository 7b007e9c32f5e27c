// LPSession: one configured FIX session, the counterparty's side of the
// gateway. It owns its settings, its state and its locks, and runs
// everything that concerns that one counterparty: connect attempts and the
// reconnect series, the Logon, what each message its connections' readers
// read means (it is their ConnectionOwner), the numbers and their
// sequence file, the Logout handshake and the subscriptions a reconnect
// sends again. The numbers both ways, the rules that move them and the
// logged-on connection's timers are its SessionCore's (session_core.h),
// which decides; the session logs, sends and saves what it decides. Its outbound path
// (outbound_path.h) numbers, frames, stores and writes what it sends. What it shares with the other
// sessions it reaches through its SessionHost (session_host.h), the gateway, and nothing else.
//
// Threads of a session, all in the gateway's task group: per logged-on
// connection its reader (Connection::run), which also sends our Heartbeats
// and watches the peer's silence, and asks for the resend of a gap it sees;
// per Connect one connect attempt; per loss of the session with reconnects
// on one reconnect task.
//
// Locks, in the order in which they nest (a lock is only taken while holding
// locks above it, never below):
//   1. the outbound path's send lock (outbound_path.h): a message's number,
//      store and write. A blocked write holds it and no other;
//   2. `mu`: the Status, the connection, LastHeartbeat, the numbers and the
//      sequence file, held messages, subscriptions and the reconnect series.
//      Never held across a network write or read; the sequence file's save
//      runs under it. The gateway's subscription lock may be taken under it
//      (SessionHost::subscribed), and the host's status watchers;
//   3. leaves: the outbound path's store lock, the connection's hand-over
//      lock, the streams' own.
// No lock of one session is ever taken by another session's threads, and
// no lock is held while a stream is read or a record is put on a queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fix/base/batch.h"
#include "fix/base/bounded_queue.h"
#include "fix/base/fail.h"
#include "fix/base/mutex.h"
#include "fix/base/text.h"
#include "fix/base/timings.h"
#include "fix/config.h"
#include "fix/records.h"
#include "fix/session/connection.h"
#include "fix/session/counters.h"
#include "fix/session/inbound_sequence.h"
#include "fix/session/outbound_path.h"
#include "fix/session/period_file.h"
#include "fix/session/schedule.h"
#include "fix/session/sequence_file.h"
#include "fix/session/session_core.h"
#include "fix/session/session_host.h"
#include "fix/session/store_lock.h"
#include "fix/session/throttle.h"
#include "fix/session/write_failures.h"
#include "fix/transport/stream.h"

namespace fix {

// A message's MsgSeqNum; an error when it is missing or not a number.
Result<int64_t> msgSeqNumOf(const MessageView& msg);

class LPSession final : public OutboundNumbers,
                        private ConnectionOwner,
                        public std::enable_shared_from_this<LPSession> {
 public:
  // Builds the session and its outbound path over the store directory; the
  // sequence numbers and the history are loaded by loadSequenceNumbers.
  // `seqSaves`: how the sequence file is written (see sequence_file.h).
  LPSession(const SessionSettings& settings, const std::string& storeDir, const Timings& timings,
            SessionHost& host, SequenceFile::Saves seqSaves);
  LPSession(const LPSession&) = delete;
  LPSession& operator=(const LPSession&) = delete;

  // ---- What the gateway, monitoring and the tests read ----

  static constexpr std::string_view BeginString = "FIX.4.4";

  // The settings the session was built with (Name defaulted to the ID).
  const SessionSettings& settings() const { return settings_; }
  const std::string& id() const { return settings_.ID; }
  const std::string& name() const { return settings_.Name; }
  // The CompIDs of our side and the counterparty's, as our messages carry
  // them.
  const std::string& senderCompID() const { return settings_.SenderCompID; }
  const std::string& targetCompID() const { return settings_.TargetCompID; }
  // The account of orders and position requests that name none.
  const std::string& tradingAccount() const { return settings_.TradingAccount; }
  // HandlInst (21) of its orders and replaces; empty: left out.
  const std::string& handlInst() const { return settings_.HandlInst; }
  const std::string& storeDirectory() const { return storeDir; }
  // Whether the session has a schedule: its Connect arms it.
  bool scheduled() const { return schedule.has_value(); }

  // Records the session's reader dropped on full queues, per queue;
  // counted without a lock.
  struct Drops {
    DropCounter marketData, mdRejects, positions, trades, orderStatuses, securityLists, rawMessages;
  };
  Drops& drops() { return drops_; }
  const Drops& drops() const { return drops_; }
  // What monitoring reads (MetricsSnapshot); counted without a lock.
  SessionCounters& counters() { return counters_; }
  const SessionCounters& counters() const { return counters_; }
  // When the reader last took a complete message off a connection (the
  // Logon answer counts); the clock's epoch before the first logon.
  std::chrono::steady_clock::time_point lastInboundAt() const {
    return lastInbound.load(std::memory_order_relaxed);
  }
  // Every message we send: number, frame, store, write, and the resend
  // walk. It has its own locks (outbound_path.h).
  OutboundPath& outbound() { return outbound_; }
  // The limit on the application messages the program sends (throttle.h).
  Throttle& throttle() { return throttle_; }

  // The session as GetDetailedStatus shows it, read at one instant under
  // its lock (the drop counts beside, without it).
  SessionInfo info() const FIX_EXCLUDES(mu);
  // Its numbers: the last sent and the last handled in order.
  struct Numbers {
    int64_t out = 0, in = 0;
  };
  Numbers numbers() const FIX_EXCLUDES(mu);
  std::string status() const FIX_EXCLUDES(mu);
  // The stream of the logged-in session, for a request to go out on; fails
  // with "session not logged in: %s" (the status) otherwise.
  Result<std::shared_ptr<Stream>> loggedInStream() const FIX_EXCLUDES(mu);

  // A hand-over hook takes the session's records (set with the gateway's
  // hook, before the first Connect): its resets then say what they abandon.
  void setHandsOver(bool on) { handsOver.store(on); }

  // Test seams. Runs on the reader after it has handled the messages of a
  // read and before it hands their records over (a test kills the process
  // there, or closes the gateway); may be set while the reader runs.
  void setBeforeHandOverForTest(std::function<void()> fn) FIX_EXCLUDES(testHookMu_) {
    MutexLock lock(testHookMu_);
    beforeHandOverForTest = std::move(fn);
    hasTestHook_.store(true, std::memory_order_release);
  }
  // Set one number, as if the session had moved it, without a save.
  void setOutSeqNumForTest(int64_t n) FIX_EXCLUDES(mu);
  void setInSeqNumForTest(int64_t n) FIX_EXCLUDES(mu);
  void setInSeqNumHandedOverForTest(int64_t n) FIX_EXCLUDES(mu);
  // The connection, and a status and connection set by hand (no reader
  // starts or stops).
  std::shared_ptr<Connection> connectionForTest() const FIX_EXCLUDES(mu);
  void setLinkForTest(std::string status, std::shared_ptr<Connection> conn) FIX_EXCLUDES(mu);
  std::string sequenceFilePathForTest() const FIX_EXCLUDES(mu);
  // Takes `stream` as its logged-in connection, with no reader or
  // heartbeat task: a test then calls the handlers the way the reader does.
  void attachForTest(std::shared_ptr<Stream> stream) FIX_EXCLUDES(mu);
  // Makes the peer look silent for an hour, so the reader's silence watch
  // falls due at its next read.
  void silenceForTest() {
    lastInbound.store(std::chrono::steady_clock::now() - std::chrono::hours(1));
  }

  // ---- Connect, disconnect, reconnect ----

  // Checks that the session may start a connect attempt ("session already
  // ..." when it is logged in or connecting), logs "Connecting to" and sets
  // CONNECTING.
  Result<void> beginConnect() FIX_REQUIRES(mu);
  // The caller's Connect: beginConnect, and the end of a pending reconnect,
  // whose place the caller's attempt takes. Returns how many times the
  // caller has called Disconnect so far: the attempt gives up once that
  // changes.
  Result<uint64_t> beginCallerConnect() FIX_EXCLUDES(mu);
  // Whether the store lets the session log on: its numbers could be
  // trusted at start, and no other process holds its lock (taken here).
  Result<void> storeReady() FIX_REQUIRES(mu);
  // The host connected to or being tried; null while DISCONNECTED.
  const Endpoint* endpointInUse() const FIX_REQUIRES_SHARED(mu);

  // ---- Market data requests a reconnect sends again ----

  // The symbol's MarketDataRequest has been sent on the session as mdReqID.
  void noteMarketDataRequest(const std::string& symbol, const std::string& mdReqID)
      FIX_EXCLUDES(mu);
  // The MDReqID of the session's latest request for the symbol; empty when
  // there is none.
  std::string latestMarketDataRequest(const std::string& symbol) const FIX_EXCLUDES(mu);
  // Forgets the symbol's latest request when `end` (run under `mu` with its
  // MDReqID) ends it; the MDReqID, or empty when there was none or `end`
  // refused.
  std::string forgetMarketDataRequest(const std::string& symbol,
                                      const std::function<bool(const std::string&)>& end)
      FIX_EXCLUDES(mu);
  // One connect attempt; true when it logged in. With `series`, the attempt
  // belongs to that reconnect series and gives up, touching neither status
  // nor stream, once the caller's Connect or Disconnect has ended it. With
  // `callerDisconnects` (the count when the caller's Connect began), it
  // gives up the same way once the caller has called Disconnect since.
  bool connect(std::optional<uint64_t> series = std::nullopt,
               std::optional<uint64_t> callerDisconnects = std::nullopt) FIX_EXCLUDES(mu);
  // The caller's Disconnect: the Logout handshake on the session's
  // connection (the Logout, then its answer, within the Logout deadline),
  // the close, and DISCONNECTED.
  void disconnect() FIX_EXCLUDES(mu);
  // Disconnect on behalf of a task of one connection: acts only while that
  // connection is still the session's (or no newer attempt has started),
  // and nobody else is ending it. A non-empty `logoutText` goes in the
  // Logout's Text (58), saying why.
  void disconnectFromTask(const std::shared_ptr<Connection>& conn, std::string_view logoutText = {})
      FIX_EXCLUDES(mu);
  // Ends what the session has under way for the gateway's end: cancels a
  // connect attempt, stops reconnects and, without `logout`, closes the
  // stream at once.
  void stop(bool logout) FIX_EXCLUDES(mu);
  // Sets the status and wakes the host's watchers of statuses.
  void setStatus(const char* status) FIX_REQUIRES(mu);

  // ---- Schedules (session/scheduled.cpp) ----

  // The clock schedules read (Timings::wallClock, else the system's).
  WallClock& wallClock() const;
  // Connect for a scheduled session: arms it and starts its task ("session
  // already armed" while it is).
  Result<void> armSchedule() FIX_EXCLUDES(mu);
  // Disconnect, Close and the gateway's end: the task stops.
  void disarmSchedule() FIX_EXCLUDES(mu);

  // ---- Sequence numbers ----

  // Indexes the history and reads the sequence file, starting from the
  // higher outbound number of the two (sequence_file.h), and arms the reset that a session
  // resetting at its connection's end owes a process that ended; once, before any task can reach
  // the session.
  void loadSequenceNumbers() FIX_EXCLUDES(mu);
  // Keeps the numbers and messages in the program's store instead of the
  // files; before loadSequenceNumbers. An error keeps the session from
  // logging on.
  void useStore(Result<std::unique_ptr<SessionStore>> own) FIX_EXCLUDES(mu);
  // Saves OutSeqNum and the inbound number handed over. A failure of the
  // files is noted and the numbers in memory go on; another store's refusal
  // fences the session and closes its connection.
  Result<void> saveSequenceNumbers() FIX_REQUIRES(mu);
  // Numbers start again from 1 both ways, and nothing stored is resent.
  void resetSequenceNumbers() FIX_EXCLUDES(mu);
  // Before a reset of the inbound numbers, with a hand-over hook: logs how
  // many messages received this run were not handed over, and so are
  // abandoned, since the counterparty can no longer resend them.
  void noteAbandoned(const SessionCore::Abandoned& abandoned) const;

  // OutboundNumbers, for the outbound path (under its send lock).
  int64_t takeOutSeqNum() override FIX_EXCLUDES(mu);
  ResendTarget resendTarget() override FIX_EXCLUDES(mu);

  // ---- Inbound ----

  // Checks MsgSeqNum against the number expected next (InboundSequence),
  // logs what it decided and, when a gap opens, asks for the missing range
  // from this thread. An error means the message has no usable MsgSeqNum.
  // A `refused` message is numbered but never handled (InboundSequence).
  Result<SessionCore::Stepped> checkInSeq(Batch& batch, const MessageView& msg,
                                          std::string_view msgType, bool refused = false)
      FIX_EXCLUDES(mu);
  // Applies a SequenceReset; a reset to a number below the one expected is
  // refused with a session Reject, written to `conn` when there is one.
  // `applied`: a gap fill the core's step has applied already.
  void handleSequenceReset(Stream* conn, const MessageView& msg, bool applied = false)
      FIX_EXCLUDES(mu);
  // Logs the request and serves it on the outbound path.
  void handleResendRequest(const MessageView& msg) FIX_EXCLUDES(mu);
  // The "Received from" line every inbound message gets, the Logon answer too.
  void logReceived(Batch& batch, std::string_view msg) const;
  // Checks CheckSum and BodyLength. A garbled message gets its "Message
  // validation error" line and false: it counts as never received.
  bool validReceived(Batch& batch, std::string_view msg) const;
  // Our Heartbeat period for the session's HeartBtInt; the peer's silence is
  // measured in it too.
  Duration heartbeatPeriod() const;

  // What a session-level handler is given: the batch of the read, the
  // connection the message came on and the message's parsed view.
  struct Inbound {
    Batch& batch;
    const std::shared_ptr<Connection>& conn;
    const MessageView& msg;
    // A gap fill whose NewSeqNo the core's step has applied already.
    bool gapFillApplied = false;
  };
  // How the reader handles one MsgType of its own (reader.cpp).
  struct Route;
  // The handlers of the session-level MsgTypes (run on the reader).
  void onHeartbeat(const Inbound& in) FIX_EXCLUDES(mu);
  void onTestRequest(const Inbound& in) FIX_EXCLUDES(mu);
  void onResendRequest(const Inbound& in) FIX_EXCLUDES(mu);
  void onReject(const Inbound& in);
  void onSequenceReset(const Inbound& in) FIX_EXCLUDES(mu);
  void onLogout(const Inbound& in) FIX_EXCLUDES(mu);
  void onBusinessMessageReject(const Inbound& in);

  // A Logout, with a Text when `text` is not empty, and its "Sent" line.
  Outbound logoutMessage(std::string_view text) const;
  void logLogoutSent(int64_t msgSeqNum, std::string_view text) const;

  const Timings& timings() const { return timings_; }

 private:
  // Configuration: constant after construction. The settings as given,
  // Name defaulted to the ID.
  const SessionSettings settings_;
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

  std::string Status FIX_GUARDED_BY(mu) = kDisconnected;
  Time LastHeartbeat FIX_GUARDED_BY(mu) = kZeroTime;
  // The session's stream, from the TCP connect to its close.
  std::shared_ptr<Connection> conn FIX_GUARDED_BY(mu);
  // The session's rules and their state (session_core.h): the outbound
  // number, the inbound numbers (handled in order, handed over, not handed
  // over), the held messages and the ResendRequest awaited, the logged-on
  // connection's timers, and the decisions on them. Held messages are
  // cleared at each logon.
  SessionCore core_ FIX_GUARDED_BY(mu);
  // A hand-over hook takes the session's records (set with the gateway's
  // hook, before the first Connect): its resets then say what they abandon.
  std::atomic<bool> handsOver{false};
  // Taken at the first Connect: no other process logs on with this store.
  StoreLock storeLock FIX_GUARDED_BY(mu);
  // Why the stored numbers cannot be trusted enough to log on; empty when
  // they can.
  std::string storeRefusal FIX_GUARDED_BY(mu);
  // Why the program's store could not be opened; empty when it could.
  std::string ownStoreRefusal FIX_GUARDED_BY(mu);
  bool storeLockWarned FIX_GUARDED_BY(mu) = false;

  Drops drops_;
  // The schedule (session/scheduled.cpp), if the session has one: constant.
  // Its Connect arms it, and its task logs it on and off by the clock.
  std::optional<Schedule> schedule;
  PeriodFile periodFile;
  // The next Logon starts both numbers at 1 and says so with 141=Y.
  bool logonResets FIX_GUARDED_BY(mu) = false;

  SessionCounters counters_;
  OutboundPath outbound_;
  Throttle throttle_;

  // The reader looks at the flag alone until a test sets a hook.
  std::atomic<bool> hasTestHook_{false};
  Mutex testHookMu_;
  std::function<void()> beforeHandOverForTest FIX_GUARDED_BY(testHookMu_);
  void runBeforeHandOverForTest() FIX_EXCLUDES(testHookMu_) {
    if (!hasTestHook_.load(std::memory_order_acquire)) return;
    MutexLock lock(testHookMu_);
    if (beforeHandOverForTest) beforeHandOverForTest();
  }

  // Logs "Connecting to" for the session's host at `index` in `hosts` (the
  // primary's line as it always was, a backup's with its number), makes it
  // the host in use and sets CONNECTING.
  void tryHost(size_t index) FIX_REQUIRES(mu);
  // One host's part of a connect attempt: dial, TLS, logon and the
  // reader's start. A failure leaves the status to the caller, which tries
  // the next host or ends the attempt.
  enum class HostOutcome { kLoggedIn, kFailed, kSuperseded };
  HostOutcome connectHost(const Endpoint& host, Cancellation& cancel,
                          const std::function<bool()>& superseded) FIX_EXCLUDES(mu);
  // The reconnect task of a lost session: waits ReconnectInterval, tries,
  // doubles the wait after each failure (up to 60 s), and after a logon
  // sends the session's market data subscriptions again. Ends at once when
  // the caller's Connect or Disconnect ends the series.
  void reconnectLoop(uint64_t series) FIX_EXCLUDES(mu);
  // Whether `series` is still the session's reconnect series.
  bool seriesCurrent(uint64_t series) FIX_EXCLUDES(mu);
  // Sends again, with fresh MDReqIDs, every subscription of the session
  // whose latest request was not rejected.
  void resubscribe(uint64_t series) FIX_EXCLUDES(mu);
  // Logs on over `conn`. On success returns the bytes that followed the
  // Logon answer in the stream, which the reader takes as its first input.
  Result<std::string> sendLogon() FIX_EXCLUDES(mu);
  // Ends a logon that FIX calls fatal: a Logout that says why, and the
  // reason as the logon's error.
  Failure endLogon(Stream& conn, const std::string& text);

  // Runs the reader of one connection (Connection::run), with the session
  // as its owner: it ends once the session is no longer logged in on that
  // same connection.
  void readMessages(std::shared_ptr<Connection> conn, std::string carried);

  // ConnectionOwner: what the reader of the session's connection asks of
  // the session (reader.cpp, heartbeat.cpp, inbound_sequence.cpp,
  // hand_over.cpp).
  // The top of the reader's turn, under one take of `mu`: saves InSeqNum
  // as handed over (a newer connection's numbers are left alone), checks
  // that the connection is still the session's, and ticks the core; then
  // sends what the tick asks for.
  TurnAnswer turn(const std::shared_ptr<Connection>& conn, const TurnFacts& facts) override
      FIX_EXCLUDES(mu);
  // Checks, numbers and handles one inbound message, or refuses it.
  void handleMessage(Batch& batch, const std::shared_ptr<Connection>& conn,
                     std::string_view msg) override FIX_EXCLUDES(mu);
  // Saves InSeqNum as handed over, once the reader's last batch has
  // committed; a newer connection's numbers are left alone.
  void handedOver(const std::shared_ptr<Connection>& conn) override FIX_EXCLUDES(mu);
  // After a hand-over that was not taken: the messages past the last one
  // handed over count as never received, so the next logon asks for them
  // again (a newer connection's numbers are left alone).
  void notHandedOver(const std::shared_ptr<Connection>& conn) override FIX_EXCLUDES(mu);
  // Carries out what a tick of the core asks for; false when the
  // connection has ended (a send failed, or the core ended it).
  bool carryOut(const std::shared_ptr<Connection>& conn, const SessionCore::Ready& ready)
      FIX_EXCLUDES(mu);
  // Our periodic Heartbeat; false (the connection ended) when it could not
  // be written.
  bool heartbeatDue(const std::shared_ptr<Connection>& conn) FIX_EXCLUDES(mu);
  // A TestRequest to a silent peer; false (the connection ended) when it
  // could not be written.
  bool askPeer(const std::shared_ptr<Connection>& conn, std::string_view testReqID)
      FIX_EXCLUDES(mu);
  void endFromReader(const std::shared_ptr<Connection>& conn) override FIX_EXCLUDES(mu);
  void readerStopped() override;

  // Parses a held message and runs the handler of its MsgType (or logs the
  // type).
  void dispatch(Batch& batch, const std::shared_ptr<Connection>& conn, std::string_view msg);
  // Runs the message's handler: the session's own (`route`), else the
  // host's, else the BusinessMessageReject of an unsupported type or a line.
  void runRoute(const Route* route, bool application, std::string_view msgType, const Inbound& in);
  Result<void> sendHeartbeat(Stream& conn, std::string_view testReqID);
  // A TestRequest, through the send path.
  Result<void> sendTestRequest(Stream& conn, std::string_view testReqID);

  // Sends a ResendRequest for from..to from the reader, out of the read's
  // batch so that it goes out in order with the lines before it.
  void askForResend(Batch& batch, int64_t from, int64_t to) FIX_EXCLUDES(mu);
  Result<void> sendResendRequest(int64_t beginSeqNo, int64_t endSeqNo) FIX_EXCLUDES(mu);
  // Handles the held messages that follow InSeqNum, in order, after the
  // message that filled the gap; asks for the next missing range if one
  // remains. `first`: what the core's step of that message said follows
  // it, so it is not asked again.
  void handOverHeld(Batch& batch, const std::shared_ptr<Connection>& conn,
                    std::optional<SessionCore::Next> first = std::nullopt) FIX_EXCLUDES(mu);
  // Closes a connection that someone other than its reader ends, and wakes
  // that reader if it waits for room in a full queue.
  void cutOff(Connection& conn);

  // loadSequenceNumbers under mu: the numbers from the store (the files
  // weigh the sequence file and the history).
  void readStore() FIX_REQUIRES(mu);

  // The task of one arming: logs on when a window opens (or the session is
  // armed inside one), logs out when it closes, logs out and on again when
  // a new period begins while logged on, and waits on the clock between.
  void scheduleLoop(uint64_t arming) FIX_EXCLUDES(mu);
  // Whether a reconnect may try now: outside its window a scheduled session
  // waits for the next one instead.
  bool mayReconnect() const;
  // Run by sendLogon first: resets the numbers when a new period has begun
  // since the saved one (the old history kept under its period's name), or
  // a reset_on_logout/reset_on_disconnect reset is due. True when the Logon
  // must carry 141=Y.
  bool resetBeforeLogon() FIX_EXCLUDES(mu);
  // Logouts written and received on the session so far.
  uint64_t logoutsExchanged() const;
  // Run once a logged-on connection has ended: the reset_on_logout or
  // reset_on_disconnect reset, at once, so the files hold it too.
  void resetAfterEnd() FIX_EXCLUDES(mu);

  // The session's own state, reached only through its methods.
  // symbol -> MDReqID of the latest MarketDataRequest sent on this session:
  // what a reconnect sends again (while that MDReqID is subscribed).
  std::map<std::string, std::string> mdRequests FIX_GUARDED_BY(mu);
  // The index in `hosts` of the host connected to or being tried; -1 while
  // DISCONNECTED.
  int hostInUse FIX_GUARDED_BY(mu) = -1;
  // Names the session's current reconnect series: a lost connection starts
  // one with a new value, and the caller's Connect and Disconnect move it
  // on, which ends a series in progress.
  uint64_t reconnectSeries FIX_GUARDED_BY(mu) = 0;
  // How many times the caller has called Disconnect: a Connect attempt
  // under way when it changes gives up.
  uint64_t callerDisconnects FIX_GUARDED_BY(mu) = 0;
  // The connect attempt under way, which Close() and the gateway's end
  // cancel.
  std::shared_ptr<Cancellation> attempt FIX_GUARDED_BY(mu);
  // Armed by Connect, disarmed by Disconnect and the gateway's end; each
  // arming has its own number, and its task ends once it is not current.
  bool armed FIX_GUARDED_BY(mu) = false;
  uint64_t armings FIX_GUARDED_BY(mu) = 0;
  // When the period of the numbers in use began (kZeroTime: not known yet).
  Time periodBegan FIX_GUARDED_BY(mu) = kZeroTime;
  // Logouts written and received until the latest Logon: more at the end
  // of its connection means one was exchanged.
  uint64_t logoutsAtLogon FIX_GUARDED_BY(mu) = 0;

  const Timings timings_;
  SessionHost& host_;
};

}  // namespace fix
