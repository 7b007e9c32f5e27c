// The gateway's public operations: connect, status, disconnect, and the
// tasks it runs.
#include <thread>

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

std::map<std::string, SessionInfo> GatewayImpl::GetDetailedStatus() {
  ReaderLock lock(mu);
  std::map<std::string, SessionInfo> out;
  for (const auto& [id, s] : sessions) {
    // One lock covers every session: each session's `mu` is this one.
    s->mu.AssertReaderHeld();
    out.emplace(id, SessionInfo{.ID = s->ID,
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
                                .Dropped = {.MarketData = s->drops.marketData.count(),
                                            .MDRejects = s->drops.mdRejects.count(),
                                            .Positions = s->drops.positions.count(),
                                            .Trades = s->drops.trades.count(),
                                            .OrderStatuses = s->drops.orderStatuses.count(),
                                            .SecurityLists = s->drops.securityLists.count()},
                                .SeqFileSaveFailures = s->seqFileSaves.count(),
                                .MessageStoreWriteFailures = s->msgStoreWrites.count()});
  }
  return out;
}

Result<void> GatewayImpl::Disconnect(const std::string& sessionID) {
  auto s = session(sessionID);
  if (!s) return fail("session not found: {}", sessionID);
  MutexLock sending(s->sendMu);
  WriterLock lock(s->mu);
  ++s->reconnectSeries;  // the caller wants it down: no reconnect
  ++s->callerDisconnects;
  disconnectLocked(*s);
  return {};
}

void GatewayImpl::disconnectLocked(LPSession& s, std::string_view logoutText) {
  if (s.conn) {
    const Sent sent = sendMessageLocked(s, *s.conn, logoutMessage(logoutText));
    logLogoutSent(s, sent.msgSeqNum, logoutText);
    s.conn->close();
    s.conn.reset();
  }
  setStatus(s, kDisconnected);
  logf("[FIX] Disconnected from {}", s.Name);
  wakeTasks();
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

void GatewayImpl::disconnectFromTask(LPSession& s, const std::shared_ptr<Stream>& conn,
                                     std::string_view logoutText) {
  uint64_t series = 0;
  {
    MutexLock sending(s.sendMu);
    WriterLock lock(s.mu);
    // A task of an old connection never tears down a newer one: it acts while
    // its own stream is current, or when no stream is open and no new attempt
    // is under way.
    const bool own = s.conn == conn;
    const bool idle = !s.conn && s.Status != kConnecting;
    if (own || idle) disconnectLocked(s, logoutText);
    // Only the loss of the session's logged-in stream starts reconnecting.
    if (own && s.ReconnectInterval.count() > 0) series = ++s.reconnectSeries;
  }
  if (series != 0) {
    startTask([this, sp = session(s.ID), series] { reconnectLoop(sp, series); });
  }
}

void GatewayImpl::startTask(std::function<void()> fn) {
  {
    MutexLock lock(tasksMu_);
    ++tasks_;
  }
  std::thread([self = shared_from_this(), fn = std::move(fn)] {
    fn();
    MutexLock lock(self->tasksMu_);
    if (--self->tasks_ == 0) self->tasksCv_.notify_all();
  }).detach();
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
  s.Status = status;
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

bool GatewayImpl::waitForTasks(std::chrono::nanoseconds timeout) {
  MutexLock lock(tasksMu_);
  return tasksCv_.wait_for(tasksMu_, timeout, [&]() FIX_REQUIRES(tasksMu_) { return tasks_ == 0; });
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
