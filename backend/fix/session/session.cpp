// The session's own operations: its construction, the status, and the
// ends of its connections (the caller's Disconnect with its Logout
// handshake, the end a connection's own tasks call for, and the gateway's
// end).
#include "fix/session/session.h"

#include "fix/base/log.h"
#include "fix/codec/tags.h"
#include "fix/session/schedule.h"

namespace fix {

LPSession::LPSession(const SessionSettings& c, const std::string& storeDir, const Timings& timings,
                     SessionHost& host, SequenceFile::Saves seqSaves)
    : settings_([&] {
        SessionSettings named = c;
        if (named.Name.empty()) named.Name = c.ID;
        return named;
      }()),
      storeDir(storeDir),
      hosts([&] {
        std::vector<Endpoint> all{primaryEndpoint(c)};
        all.insert(all.end(), c.Backups.begin(), c.Backups.end());
        return all;
      }()),
      // A ResendRequest is awaited one heartbeat period before it is asked
      // again.
      core_(SessionCore::Settings{.patience = timings.heartbeat * c.HeartBtInt.count() / 30,
                                  .resendChunk = c.ResendChunkSize,
                                  .heartbeat = timings.heartbeat * c.HeartBtInt.count() / 30,
                                  .silencePercent = timings.silencePercent,
                                  .name = settings_.Name}),
      storeLock(storeDir, c.ID),
      // checkConfig has read the schedule already.
      schedule([&] {
        auto read = Schedule::fromSettings(c);
        return read ? *read : std::optional<Schedule>();
      }()),
      periodFile(storeDir, c.ID),
      outbound_(
          SessionHeader{.beginString = std::string(BeginString),
                        .senderCompID = settings_.SenderCompID,
                        .targetCompID = settings_.TargetCompID},
          std::make_unique<FileStore>(storeDir, settings_.ID,
                                      FileStore::Options{.seqSaves = seqSaves,
                                                         .seqFileRecheck = timings.seqFileRecheck,
                                                         .historyRecheck = timings.historyRecheck,
                                                         .resetsAtLogon = c.ResetSeqNumFlag}),
          settings_.ID, settings_.Name, timings, counters_, *this),
      throttle_(
          ThrottleSettings{
              .perSecond = c.ThrottlePerSecond, .burst = c.ThrottleBurst, .wait = c.ThrottleWait},
          settings_.Name, counters_),
      timings_(timings),
      host_(host) {}

SessionInfo LPSession::info() const {
  const ScheduleWindow window =
      schedule && schedule->hasWindows() ? schedule->window(wallClock().now()) : ScheduleWindow{};
  SessionInfo out{.ID = settings_.ID,
                  .Name = settings_.Name,
                  .Host = settings_.Host,
                  .Port = settings_.Port,
                  .SenderCompID = settings_.SenderCompID,
                  .TargetCompID = settings_.TargetCompID,
                  .TradingAccount = settings_.TradingAccount,
                  .Dropped = {.MarketData = drops_.marketData.count(),
                              .MDRejects = drops_.mdRejects.count(),
                              .Positions = drops_.positions.count(),
                              .Trades = drops_.trades.count(),
                              .OrderStatuses = drops_.orderStatuses.count(),
                              .SecurityLists = drops_.securityLists.count(),
                              .RawMessages = drops_.rawMessages.count()},
                  .SeqFileSaveFailures = outbound_.sequenceFileFailures(),
                  .MessageStoreWriteFailures = outbound_.historyWriteFailures(),
                  .UnsavedMessagesDropped = outbound_.unsavedDropped(),
                  .WindowOpen = window.open,
                  .WindowClose = window.close};
  ReaderLock lock(mu);
  out.Status = Status;
  out.OutSeqNum = core_.outSeqNum();
  out.InSeqNum = core_.inSeqNum();
  out.LastHeartbeat = LastHeartbeat;
  // The reader keeps the monotonic time; a reading of both clocks gives it
  // on the wall clock.
  if (const auto heard = lastInbound.load(std::memory_order_relaxed);
      heard != std::chrono::steady_clock::time_point{}) {
    out.LastReceived = std::chrono::time_point_cast<Time::duration>(
        std::chrono::system_clock::now() - (std::chrono::steady_clock::now() - heard));
  }
  if (const Endpoint* inUse = endpointInUse()) {
    out.HostInUse = inUse->Host;
    out.PortInUse = inUse->Port;
  }
  return out;
}

LPSession::Numbers LPSession::numbers() const {
  ReaderLock lock(mu);
  return Numbers{.out = core_.outSeqNum(), .in = core_.inSeqNum()};
}

std::string LPSession::status() const {
  ReaderLock lock(mu);
  return Status;
}

Result<std::shared_ptr<Stream>> LPSession::loggedInStream() const {
  std::shared_ptr<Stream> stream;
  {
    ReaderLock lock(mu);
    if (Status != kLoggedIn) return fail("session not logged in: {}", Status);
    if (conn) stream = conn->sharedStream();
  }
  if (!stream) return fail("connection not available");
  return stream;
}

void LPSession::attachForTest(std::shared_ptr<Stream> stream) {
  WriterLock lock(mu);
  conn = std::make_shared<Connection>(std::move(stream));
  Status = kLoggedIn;
}

void LPSession::setOutSeqNumForTest(int64_t n) {
  WriterLock lock(mu);
  core_.setOutSeqNumForTest(n);
}

void LPSession::setInSeqNumForTest(int64_t n) {
  WriterLock lock(mu);
  core_.setInSeqNumForTest(n);
}

void LPSession::setInSeqNumHandedOverForTest(int64_t n) {
  WriterLock lock(mu);
  core_.setInSeqNumHandedOverForTest(n);
}

std::shared_ptr<Connection> LPSession::connectionForTest() const {
  ReaderLock lock(mu);
  return conn;
}

void LPSession::setLinkForTest(std::string status, std::shared_ptr<Connection> c) {
  WriterLock lock(mu);
  Status = std::move(status);
  conn = std::move(c);
}

std::string LPSession::sequenceFilePathForTest() const { return outbound_.sequenceFilePath(); }

void LPSession::disconnect() {
  std::shared_ptr<Connection> conn;
  uint64_t series;
  bool claimed = false;
  bool loggedIn;  // a reader is there to read the Logout's answer
  {
    WriterLock lock(mu);
    series = ++reconnectSeries;  // the caller wants it down: no reconnect
    ++callerDisconnects;
    conn = this->conn;
    loggedIn = Status == kLoggedIn;
    claimed = conn && conn->claimEnd();
    // Our Logout goes out below; the reader, under this lock, awaits its
    // answer until the core's deadline.
    if (claimed) core_.logoutSent(std::chrono::steady_clock::now(), timings_.logoutWrite);
  }
  host_.wakeTasks();
  if (conn) {
    if (claimed) {
      const Sent sent = outbound_.send(conn->stream(), logoutMessage({}));
      logLogoutSent(sent.msgSeqNum, {});
      // FIX ends a session by a Logout handshake: the counterparty's answer
      // is read, and counted, before the stream closes.
      if (sent.written && loggedIn && !conn->readByThisThread()) {
        (void)host_.waitUnlessUnwanted(deadlineIn(timings_.logoutWrite).value(), [&] {
          // The reader stops once the answer, and all before it, is handed
          // over and counted.
          return !conn->readerStopped();
        });
      }
      cutOff(*conn);
    } else {
      // Someone else is ending it: wait (bounded) until they have.
      (void)host_.waitUnlessUnwanted(deadlineIn(timings_.logoutWrite).value(), [&] {
        ReaderLock lock(mu);
        return this->conn == conn;
      });
    }
  }
  {
    WriterLock lock(mu);
    if (conn && this->conn == conn) {
      this->conn.reset();
      core_.connectionEnded();
    }
    // A Connect since this call began owns the status now.
    if (reconnectSeries == series) setStatus(kDisconnected);
  }
  logf("[FIX] Disconnected from {}", settings_.Name);
  host_.wakeTasks();
  resetAfterEnd();
}

void LPSession::cutOff(Connection& conn) {
  conn.cutOff();
  host_.connectionCutOff();
}

Outbound LPSession::logoutMessage(std::string_view text) const {
  // Kept in the history like every numbered message, so the history alone
  // witnesses the last number taken; as a session message it is never
  // resent.
  Outbound logout{.msgType = msgtype::Logout, .writeTimeout = timings_.logoutWrite};
  if (!text.empty()) logout.fields = fmt::format("58={}\x01", text);
  return logout;
}

void LPSession::logLogoutSent(int64_t msgSeqNum, std::string_view text) const {
  // A fenced session sends nothing: its store refused the Logout.
  if (outbound_.fenced()) return;
  if (text.empty()) {
    logf("[FIX] Sent Logout to {}: SeqNum={}", settings_.Name, msgSeqNum);
  } else {
    logf("[FIX] Sent Logout to {}: SeqNum={}, Text={}", settings_.Name, msgSeqNum, text);
  }
}

void LPSession::disconnectFromTask(const std::shared_ptr<Connection>& conn,
                                   std::string_view logoutText) {
  bool own;
  {
    WriterLock lock(mu);
    // The caller's Disconnect or Close is ending this connection: it reports.
    if (conn && conn->endClaimed()) return;
    // A task of an old connection never tears down a newer one: it acts while
    // its own stream is current, or when no stream is open and no new attempt
    // is under way.
    own = this->conn == conn;
    const bool idle = !this->conn && Status != kConnecting;
    if (!own && !idle) return;
    if (own) {
      conn->claimEnd();
      core_.logoutSent(std::chrono::steady_clock::now(), timings_.logoutWrite);
    }
  }
  if (own) {
    const Sent sent = outbound_.send(conn->stream(), logoutMessage(logoutText));
    logLogoutSent(sent.msgSeqNum, logoutText);
    conn->stream().close();
  }
  uint64_t series = 0;
  {
    WriterLock lock(mu);
    if (own && this->conn == conn) {
      this->conn.reset();
      core_.connectionEnded();
    }
    if (Status != kConnecting) setStatus(kDisconnected);
    // Only the loss of the session's logged-in stream starts reconnecting.
    // A fenced session stays down until the caller's Connect.
    if (own && settings_.ReconnectInterval.count() > 0 && !host_.closing() && !outbound_.fenced())
      series = ++reconnectSeries;
  }
  logf("[FIX] Disconnected from {}", settings_.Name);
  host_.wakeTasks();
  resetAfterEnd();
  if (series != 0) {
    host_.startTask([self = shared_from_this(), series] { self->reconnectLoop(series); });
  }
}

void LPSession::stop(bool logout) {
  disarmSchedule();
  throttle_.close();
  std::shared_ptr<Cancellation> attempt;
  std::shared_ptr<Connection> conn;
  bool down;
  {
    WriterLock lock(mu);
    ++reconnectSeries;
    attempt = this->attempt;
    conn = this->conn;
    down = Status == kDisconnected;
    // Without a Logout, nobody reports this connection's end.
    if (!logout && conn) conn->claimEnd();
  }
  host_.wakeTasks();
  if (attempt) attempt->cancel();
  if (logout) {
    if (!down) disconnect();
  } else if (conn) {
    cutOff(*conn);
  }
}

void LPSession::setStatus(const char* status) {
  const bool wasLoggedIn = Status == kLoggedIn;
  const bool loggedIn = std::string_view(status) == kLoggedIn;
  if (loggedIn && !wasLoggedIn) bump(counters_.logons);
  if (wasLoggedIn && !loggedIn) bump(counters_.disconnects);
  if (wasLoggedIn && !loggedIn &&
      (settings_.ResetOnDisconnect ||
       (settings_.ResetOnLogout && logoutsExchanged() != logoutsAtLogon))) {
    logonResets = true;
  }
  Status = status;
  if (std::string_view(status) == kDisconnected) hostInUse = -1;
  host_.statusChanged();
}

}  // namespace fix
