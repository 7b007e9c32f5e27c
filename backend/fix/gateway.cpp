// The gateway's public operations: connect, status, disconnect, and the
// tasks it runs.
#include <thread>
#include <vector>

#include "fix/base/log.h"
#include "fix/codec/message.h"
#include "fix/codec/tags.h"
#include "fix/gateway_impl.h"

namespace fix {

std::shared_ptr<LPSession> GatewayImpl::session(const std::string& sessionID) const {
  auto it = sessions.find(sessionID);
  return it == sessions.end() ? nullptr : it->second;
}

Result<void> GatewayImpl::Connect(const std::string& sessionID) {
  std::shared_ptr<LPSession> s = session(sessionID);
  if (!s) return fail("session not found: {}", sessionID);
  if (closing_) return fail("gateway closed");
  connectCalled_ = true;
  if (s->schedule) return armSchedule(s);
  uint64_t disconnects;
  {
    WriterLock lock(s->mu);
    if (auto begun = beginConnect(*s); !begun) return begun;
    ++s->reconnectSeries;  // the caller's attempt takes the place of a pending reconnect
    // A Disconnect while the attempt dials or logs on ends it.
    disconnects = s->callerDisconnects;
  }
  wakeTasks();
  startTask([this, s, disconnects] { connectSession(s, std::nullopt, disconnects); });
  return {};
}

namespace {

DroppedRecords droppedRecords(const LPSession& s) {
  return {.MarketData = s.drops.marketData.count(),
          .MDRejects = s.drops.mdRejects.count(),
          .Positions = s.drops.positions.count(),
          .Trades = s.drops.trades.count(),
          .OrderStatuses = s.drops.orderStatuses.count(),
          .SecurityLists = s.drops.securityLists.count()};
}

}  // namespace

std::map<std::string, SessionInfo> GatewayImpl::GetDetailedStatus() {
  std::map<std::string, SessionInfo> out;
  const Time now = wallClock().now();
  for (const auto& [id, s] : sessions) {
    const ScheduleWindow window =
        s->schedule && s->schedule->hasWindows() ? s->schedule->window(now) : ScheduleWindow{};
    ReaderLock lock(s->mu);
    out.emplace(
        id, SessionInfo{.ID = s->ID,
                        .Name = s->Name,
                        .Status = s->Status,
                        .OutSeqNum = s->OutSeqNum,
                        .InSeqNum = s->InSeqNum,
                        .LastHeartbeat = s->LastHeartbeat,
                        .Host = s->Host,
                        .Port = s->Port,
                        .SenderCompID = s->SenderCompID,
                        .TargetCompID = s->TargetCompID,
                        .TradingAccount = s->TradingAccount,
                        .HostInUse = s->hostInUse < 0 ? std::string() : s->hosts[s->hostInUse].Host,
                        .PortInUse = s->hostInUse < 0 ? 0 : s->hosts[s->hostInUse].Port,
                        .Dropped = droppedRecords(*s),
                        .SeqFileSaveFailures = s->seqFileSaves.count(),
                        .MessageStoreWriteFailures = s->outbound.historyWriteFailures(),
                        .WindowOpen = window.open,
                        .WindowClose = window.close});
  }
  return out;
}

std::map<std::string, SessionMetrics> GatewayImpl::MetricsSnapshot() {
  std::vector<double> bounds;
  for (int64_t ns : LatencyHistogram::kUpperBoundsNs) bounds.push_back(ns / 1e9);
  auto load = [](const Counter& c) { return c.load(std::memory_order_relaxed); };
  std::map<std::string, SessionMetrics> out;
  for (const auto& [id, s] : sessions) {
    SessionMetrics m{.ID = s->ID};
    {
      // The session's own lock, as for GetDetailedStatus: the reader takes
      // it only between messages, never while a scrape could hold it long.
      ReaderLock lock(s->mu);
      m.Status = s->Status;
      m.OutSeqNum = s->OutSeqNum;
      m.InSeqNum = s->InSeqNum;
    }
    const SessionCounters& c = s->counters;
    m.Logons = load(c.logons);
    m.Disconnects = load(c.disconnects);
    m.ReconnectAttempts = load(c.reconnectAttempts);
    m.Gaps = load(c.gaps);
    m.ResendRequestsServed = load(c.resendRequestsServed);
    m.ResendRequestsSent = load(c.resendRequestsSent);
    for (size_t i = 0; i < kMsgTypeSlots; ++i) {
      m.Messages.push_back(MessageTypeCount{
          .MsgType = i == kOtherMsgTypeSlot ? "other" : std::string(kCountedMsgTypes[i]),
          .Received = load(c.received[i]),
          .Sent = load(c.sent[i])});
    }
    m.Dropped = droppedRecords(*s);
    const auto counts = c.wireToQueue.counts();
    m.WireToQueue = DurationHistogram{.UpperBoundsSeconds = bounds,
                                      .Counts = {counts.begin(), counts.end()},
                                      .SumSeconds = c.wireToQueue.sumNs() / 1e9};
    out.emplace(id, std::move(m));
  }
  return out;
}

Result<void> GatewayImpl::Disconnect(const std::string& sessionID) {
  auto s = session(sessionID);
  if (!s) return fail("session not found: {}", sessionID);
  disarmSchedule(*s);
  disconnectSession(*s);
  return {};
}

void GatewayImpl::disconnectSession(LPSession& s) {
  std::shared_ptr<Connection> conn;
  uint64_t series;
  bool claimed = false;
  bool loggedIn;  // a reader is there to read the Logout's answer
  {
    WriterLock lock(s.mu);
    series = ++s.reconnectSeries;  // the caller wants it down: no reconnect
    ++s.callerDisconnects;
    conn = s.conn;
    loggedIn = s.Status == kLoggedIn;
    claimed = conn && conn->claimEnd();
  }
  wakeTasks();
  if (conn) {
    if (claimed) {
      const Sent sent = s.outbound.send(conn->stream(), logoutMessage({}));
      logLogoutSent(s, sent.msgSeqNum, {});
      // FIX ends a session by a Logout handshake: the counterparty's answer
      // is read, and counted, before the stream closes.
      if (sent.written && loggedIn && !conn->readByThisThread()) {
        (void)waitUnlessUnwanted(deadlineIn(timings_.logoutWrite).value(), [&] {
          // The reader stops once the answer, and all before it, is handed
          // over and counted.
          return !conn->readerStopped();
        });
      }
      cutOff(*conn);
    } else {
      // Someone else is ending it: wait (bounded) until they have.
      (void)waitUnlessUnwanted(deadlineIn(timings_.logoutWrite).value(), [&] {
        ReaderLock lock(s.mu);
        return s.conn == conn;
      });
    }
  }
  {
    WriterLock lock(s.mu);
    if (conn && s.conn == conn) s.conn.reset();
    // A Connect since this call began owns the status now.
    if (s.reconnectSeries == series) setStatus(s, kDisconnected);
  }
  logf("[FIX] Disconnected from {}", s.Name);
  wakeTasks();
  resetAfterEnd(s);
}

void GatewayImpl::cutOff(Connection& conn) {
  conn.cutOff();
  execReports.wakePutters();
}

Outbound GatewayImpl::logoutMessage(std::string_view text) const {
  // Session messages are never resent: the Logout is not stored.
  Outbound logout{.msgType = msgtype::Logout, .store = false, .writeTimeout = timings_.logoutWrite};
  if (!text.empty()) logout.fields = fmt::format("58={}\x01", text);
  return logout;
}

void GatewayImpl::logLogoutSent(const LPSession& s, int64_t msgSeqNum, std::string_view text) {
  if (text.empty()) {
    logf("[FIX] Sent Logout to {}: SeqNum={}", s.Name, msgSeqNum);
  } else {
    logf("[FIX] Sent Logout to {}: SeqNum={}, Text={}", s.Name, msgSeqNum, text);
  }
}

void GatewayImpl::disconnectFromTask(LPSession& s, const std::shared_ptr<Connection>& conn,
                                     std::string_view logoutText) {
  bool own;
  {
    WriterLock lock(s.mu);
    // The caller's Disconnect or Close is ending this connection: it reports.
    if (conn && conn->endClaimed()) return;
    // A task of an old connection never tears down a newer one: it acts while
    // its own stream is current, or when no stream is open and no new attempt
    // is under way.
    own = s.conn == conn;
    const bool idle = !s.conn && s.Status != kConnecting;
    if (!own && !idle) return;
    if (own) conn->claimEnd();
  }
  if (own) {
    const Sent sent = s.outbound.send(conn->stream(), logoutMessage(logoutText));
    logLogoutSent(s, sent.msgSeqNum, logoutText);
    conn->stream().close();
  }
  uint64_t series = 0;
  {
    WriterLock lock(s.mu);
    if (own && s.conn == conn) s.conn.reset();
    if (s.Status != kConnecting) setStatus(s, kDisconnected);
    // Only the loss of the session's logged-in stream starts reconnecting.
    if (own && s.ReconnectInterval.count() > 0 && !closing_) series = ++s.reconnectSeries;
  }
  logf("[FIX] Disconnected from {}", s.Name);
  wakeTasks();
  resetAfterEnd(s);
  if (series != 0) {
    startTask([this, sp = session(s.ID), series] { reconnectLoop(sp, series); });
  }
}

void GatewayImpl::startTask(std::function<void()> fn) { (void)tasks_.start(std::move(fn)); }

void GatewayImpl::stopSession(LPSession& s, bool logout) {
  disarmSchedule(s);
  std::shared_ptr<Cancellation> attempt;
  std::shared_ptr<Connection> conn;
  bool down;
  {
    WriterLock lock(s.mu);
    ++s.reconnectSeries;
    attempt = s.attempt;
    conn = s.conn;
    down = s.Status == kDisconnected;
    // Without a Logout, nobody reports this connection's end.
    if (!logout && conn) conn->claimEnd();
  }
  wakeTasks();
  if (attempt) attempt->cancel();
  if (logout) {
    if (!down) disconnectSession(s);
  } else if (conn) {
    cutOff(*conn);
  }
}

Result<void> GatewayImpl::Close() {
  if (tasks_.ownThread()) return fail("cannot close the gateway from one of its own threads");
  MutexLock lock(closeMu_);
  if (closed_) return {};
  closing_ = true;
  // The sessions log out side by side: each waits for its own answer.
  std::vector<std::thread> closers;
  closers.reserve(sessions.size());
  for (const auto& [id, s] : sessions) {
    closers.emplace_back([this, s = s] { stopSession(*s, /*logout=*/true); });
  }
  for (auto& t : closers) t.join();
  tasks_.joinAll();
  [](auto&... queue) { (queue.close(), ...); }(execReports, marketData, mdRejects, positions,
                                               trades, orderStatuses, securityLists);
  closed_ = true;
  return {};
}

GatewayImpl::~GatewayImpl() {
  closing_ = true;
  for (const auto& [id, s] : sessions) stopSession(*s, /*logout=*/false);
  tasks_.joinAll();
}

// A Waiter's view of one session's status: ready while it is other than
// the one given.
class StatusWatch final : public WatchableQueue {
 public:
  StatusWatch(std::shared_ptr<GatewayImpl> gateway, std::shared_ptr<LPSession> s,
              std::string status)
      : gateway_(std::move(gateway)), s_(std::move(s)), status_(std::move(status)) {}

  bool hasRecord() const override { return current() != status_; }
  void addWatcher(std::shared_ptr<Signal> signal) override {
    gateway_->addStatusWatcher(std::move(signal));
  }
  void removeWatcher(const std::shared_ptr<Signal>& signal) override {
    gateway_->removeStatusWatcher(signal);
  }

  std::string current() const {
    ReaderLock lock(s_->mu);
    return s_->Status;
  }

 private:
  const std::shared_ptr<GatewayImpl> gateway_;
  const std::shared_ptr<LPSession> s_;
  const std::string status_;
};

Result<std::unique_ptr<WatchableQueue>> GatewayImpl::WatchStatus(const std::string& sessionID,
                                                                 const std::string& status) {
  auto s = session(sessionID);
  if (!s) return fail("session not found: {}", sessionID);
  return std::unique_ptr<WatchableQueue>(
      std::make_unique<StatusWatch>(shared_from_this(), std::move(s), status));
}

Result<std::string> GatewayImpl::WaitForStatusChange(
    const std::string& sessionID, const std::string& from,
    std::chrono::steady_clock::time_point deadline) {
  auto s = session(sessionID);
  if (!s) return fail("session not found: {}", sessionID);
  StatusWatch watch(shared_from_this(), std::move(s), from);
  Waiter waiter({&watch});
  (void)waiter.waitUntil(deadline);
  return watch.current();
}

void GatewayImpl::setStatus(LPSession& s, const char* status) {
  const bool wasLoggedIn = s.Status == kLoggedIn;
  const bool loggedIn = std::string_view(status) == kLoggedIn;
  if (loggedIn && !wasLoggedIn) bump(s.counters.logons);
  if (wasLoggedIn && !loggedIn) bump(s.counters.disconnects);
  if (wasLoggedIn && !loggedIn &&
      (s.ResetOnDisconnect || (s.ResetOnLogout && logoutsExchanged(s) != s.logoutsAtLogon))) {
    s.logonResets = true;
  }
  s.Status = status;
  if (std::string_view(status) == kDisconnected) s.hostInUse = -1;
  std::vector<std::shared_ptr<Signal>> watchers;
  {
    MutexLock lock(statusWatchMu_);
    watchers = statusWatchers_;
  }
  for (const auto& signal : watchers) signal->notify();
}

void GatewayImpl::addStatusWatcher(std::shared_ptr<Signal> signal) {
  MutexLock lock(statusWatchMu_);
  statusWatchers_.push_back(std::move(signal));
}

void GatewayImpl::removeStatusWatcher(const std::shared_ptr<Signal>& signal) {
  MutexLock lock(statusWatchMu_);
  std::erase(statusWatchers_, signal);
}

void GatewayImpl::wakeTasks() {
  {
    MutexLock wake(wakeMu_);
    ++disconnects_;
  }
  wakeCv_.notify_all();
}

bool GatewayImpl::waitUnlessUnwanted(std::chrono::steady_clock::time_point deadline,
                                     const std::function<bool()>& wanted) {
  for (;;) {
    // The count is read before the check, so a wake-up between the two still
    // ends the wait.
    MutexLock wake(wakeMu_);
    const uint64_t seen = disconnects_;
    wake.unlock();
    if (!wanted()) return false;
    wake.lock();
    if (!wakeCv_.wait_until(wakeMu_, deadline,
                            [&]() FIX_REQUIRES(wakeMu_) { return disconnects_ != seen; })) {
      return true;
    }
  }
}

std::shared_ptr<const MarketData> GatewayImpl::CachedQuote(const std::string& symbol) {
  ReaderLock lock(quoteCacheMu);
  auto it = quoteCache.find(symbol);
  return it == quoteCache.end() ? nullptr : it->second;
}

std::map<std::string, std::string> GatewayImpl::mdSubscriptionsSnapshot() {
  ReaderLock lock(mu);
  return mdSubscriptions;
}

std::map<std::string, std::string> GatewayImpl::symbolSubscriptionsSnapshot() {
  ReaderLock lock(mu);
  return symbolSubscriptions;
}

}  // namespace fix
