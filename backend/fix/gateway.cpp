// The public face of the gateway: connect, status, disconnect.
#include "fix/gateway.h"

#include <mutex>
#include <thread>

#include "fix/base/log.h"
#include "fix/codec/message.h"

namespace fix {

std::shared_ptr<LPSession> FIXGateway::session(const std::string& sessionID) const {
  auto it = sessions.find(sessionID);
  return it == sessions.end() ? nullptr : it->second;
}

Result<void> FIXGateway::Connect(const std::string& sessionID) {
  std::shared_ptr<LPSession> s;
  {
    std::unique_lock lock(mu);
    s = session(sessionID);
    if (!s) return fail("session not found: {}", sessionID);
    if (s->Status == kLoggedIn || s->Status == kConnecting)
      return fail("session already {}", s->Status);
    if (s->UseProxy) {
      logf("[FIX] Connecting to {} at {}:{} via proxy {}:{}", s->Name, s->Host, s->Port,
           s->ProxyHost, s->ProxyPort);
    } else {
      logf("[FIX] Connecting to {} at {}:{}", s->Name, s->Host, s->Port);
    }
    s->Status = kConnecting;
  }
  startTask([this, s] { connectSession(s); });
  return {};
}

std::map<std::string, SessionInfo> FIXGateway::GetDetailedStatus() {
  std::shared_lock lock(mu);
  std::map<std::string, SessionInfo> out;
  for (const auto& [id, s] : sessions) {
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
                                .TradingAccount = s->TradingAccount});
  }
  return out;
}

Result<void> FIXGateway::Disconnect(const std::string& sessionID) {
  std::unique_lock lock(mu);
  auto s = session(sessionID);
  if (!s) return fail("session not found: {}", sessionID);
  disconnectLocked(*s);
  return {};
}

void FIXGateway::disconnectLocked(LPSession& s) {
  if (s.conn) {
    const int64_t seqNum = s.OutSeqNum = addSaturating(s.OutSeqNum, 1);
    (void)saveSequenceNumbers(s);
    const std::string body =
        fmt::format("35=5\x01" "49={}\x01" "56={}\x01" "34={}\x01" "52={}\x01", s.SenderCompID,
                    s.TargetCompID, seqNum, sendingTimeNow());
    const std::string msg = buildMessage(s.BeginString, body);
    s.conn->setWriteDeadline(deadlineIn(timings_.logoutWrite));
    (void)s.conn->write(msg);
    logf("[FIX] Sent Logout to {}: SeqNum={}", s.Name, seqNum);
    s.conn->close();
    s.conn.reset();
  }
  s.Status = kDisconnected;
  logf("[FIX] Disconnected from {}", s.Name);
  {
    std::lock_guard wake(wakeMu_);
    ++disconnects_;
  }
  wakeCv_.notify_all();
}

void FIXGateway::disconnectFromTask(LPSession& s, const std::shared_ptr<Stream>& conn) {
  std::unique_lock lock(mu);
  // A task of an old connection never tears down a newer one: it acts while
  // its own stream is current, or when no stream is open and no new attempt
  // is under way.
  const bool own = s.conn == conn;
  const bool idle = !s.conn && s.Status != kConnecting;
  if (own || idle) disconnectLocked(s);
}

void FIXGateway::startTask(std::function<void()> fn) {
  {
    std::lock_guard lock(tasksMu_);
    ++tasks_;
  }
  std::thread([self = shared_from_this(), fn = std::move(fn)] {
    fn();
    std::lock_guard lock(self->tasksMu_);
    if (--self->tasks_ == 0) self->tasksCv_.notify_all();
  }).detach();
}

bool FIXGateway::waitForTasks(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(tasksMu_);
  return tasksCv_.wait_for(lock, timeout, [&] { return tasks_ == 0; });
}

std::shared_ptr<const MarketData> FIXGateway::cachedQuote(const std::string& symbol) {
  std::shared_lock lock(quoteCacheMu);
  auto it = quoteCache.find(symbol);
  return it == quoteCache.end() ? nullptr : it->second;
}

std::map<std::string, std::string> FIXGateway::mdSubscriptionsSnapshot() {
  std::shared_lock lock(mu);
  return mdSubscriptions;
}

std::map<std::string, std::string> FIXGateway::symbolSubscriptionsSnapshot() {
  std::shared_lock lock(mu);
  return symbolSubscriptions;
}

}  // namespace fix
