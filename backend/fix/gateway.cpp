// The gateway's public operations: connect, status, disconnect, and the
// tasks it runs.
#include <thread>
#include <vector>

#include "fix/base/log.h"
#include "fix/codec/message.h"
#include "fix/codec/tags.h"
#include "fix/gateway_impl.h"

namespace fix {

// Turns a caller's session ID into work on that session: most operations look it up here, without
// a lock, and a null result becomes a "session not found" error. Connect hands the attempt to a
// background task, while the status calls copy state out session by session and the waiting calls
// build a StatusWatch that tests the session's status. A consumer must be set before the first
// Connect. Close refuses new connects, stops the sessions, joins the tasks and then closes the
// queues, in that order.
std::shared_ptr<LPSession> GatewayImpl::session(const std::string& sessionID) const {
  auto it = sessions.find(sessionID);
  return it == sessions.end() ? nullptr : it->second;
}

Result<void> GatewayImpl::Connect(const std::string& sessionID) {
  std::shared_ptr<LPSession> s = session(sessionID);
  if (!s) return fail("session not found: {}", sessionID);
  if (closing_) return fail("gateway closed");
  // Set even if the attempt fails below, and never cleared here, so from now on setConsumer
  // refuses a change.
  connectCalled_ = true;
  // A scheduled session is only armed; no connect task is started from here.
  if (s->scheduled()) return s->armSchedule();
  auto disconnects = s->beginCallerConnect();
  if (!disconnects) return fail(disconnects.error());
  // Raises the wake-up count, so tasks sleeping in waitUnlessUnwanted check again whether they are
  // still wanted.
  wakeTasks();
  startTask([s, disconnects = *disconnects] { s->connect(std::nullopt, disconnects); });
  return {};
}

// The sessions are read one after another, so the entries need not describe the same instant.
std::map<std::string, SessionInfo> GatewayImpl::GetDetailedStatus() {
  std::map<std::string, SessionInfo> out;
  for (const auto& [id, s] : sessions) out.emplace(id, s->info());
  return out;
}

std::map<std::string, SessionMetrics> GatewayImpl::MetricsSnapshot() {
  std::vector<double> bounds;
  // Dividing by a double keeps the fraction: 1,500,000 ns becomes 0.0015 s.
  for (int64_t ns : LatencyHistogram::kUpperBoundsNs) bounds.push_back(ns / 1e9);
  // Relaxed loads order nothing between counters, so the totals of one snapshot may be slightly
  // out of step with each other.
  auto load = [](const Counter& c) { return c.load(std::memory_order_relaxed); };
  std::map<std::string, SessionMetrics> out;
  for (const auto& [id, s] : sessions) {
    // The session's own lock, as for GetDetailedStatus: the reader takes
    // it only between messages, never while a scrape could hold it long.
    const SessionInfo info = s->info();
    SessionMetrics m{.ID = s->id(),
                     .Status = info.Status,
                     .OutSeqNum = info.OutSeqNum,
                     .InSeqNum = info.InSeqNum};
    const SessionCounters& c = s->counters();
    m.Logons = load(c.logons);
    m.Disconnects = load(c.disconnects);
    m.ReconnectAttempts = load(c.reconnectAttempts);
    m.Gaps = load(c.gaps);
    m.ResendRequestsServed = load(c.resendRequestsServed);
    m.ResendRequestsSent = load(c.resendRequestsSent);
    m.ThrottleDelayed = load(c.throttleDelayed);
    m.ThrottleRefused = load(c.throttleRefused);
    // Slots with a zero count are listed too. The catch-all slot is tested first and named
    // "other", so the type table is not indexed for it.
    for (size_t i = 0; i < kMsgTypeSlots; ++i) {
      m.Messages.push_back(MessageTypeCount{
          .MsgType = i == kOtherMsgTypeSlot ? "other" : std::string(kCountedMsgTypes[i]),
          .Received = load(c.received[i]),
          .Sent = load(c.sent[i])});
    }
    m.Dropped = info.Dropped;
    // A default time point means nothing has been heard yet, and LastReceived then keeps its
    // initial value.
    if (const auto heard = s->lastInboundAt(); heard != std::chrono::steady_clock::time_point{}) {
      // Steady time read by the reader, shown on the wall clock.
      const auto ago = std::chrono::steady_clock::now() - heard;
      // Heard 5 s ago with the wall clock at 12:00:00 gives 11:59:55. The cast is needed because
      // the two clocks may count in different units.
      m.LastReceived =
          std::chrono::system_clock::now() - std::chrono::duration_cast<Time::duration>(ago);
    }
    for (size_t i = 0; i < std::size(kExecutionKinds); ++i) {
      m.ExecutionReports.push_back(
          ExecutionCount{.Kind = std::string(kExecutionKinds[i]), .Count = load(c.executions[i])});
    }
    // Kept in a local so that begin and end below belong to the same array.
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
  // The schedule is disarmed first, so it is no longer armed when the session goes down.
  s->disarmSchedule();
  s->disconnect();
  return {};
}

Result<void> GatewayImpl::SetRecordConsumer(std::shared_ptr<RecordConsumer> consumer) {
  return setConsumer(std::move(consumer), "record consumer");
}

Result<void> GatewayImpl::SetHandOverHook(std::shared_ptr<HandOverHook> hook) {
  return setConsumer(std::move(hook), "hand-over hook");
}

// Both setters fill the same slot, so the later call replaces the earlier one, and null clears it.
Result<void> GatewayImpl::setConsumer(std::shared_ptr<RecordConsumer> consumer,
                                      std::string_view what) {
  if (connectCalled_) return fail("{} must be set before the first Connect", what);
  // A consumer that names no kind takes nothing: the queues keep them all.
  if (consumer && consumer->kinds().empty()) consumer.reset();
  // Held over the session flags and the pointer together, so recordConsumer cannot return the new
  // consumer before every session has its flag.
  WriterLock lock(hookMu_);
  // Only a durable consumer's resets abandon what it has not taken.
  for (const auto& [id, s] : sessions) s->setHandsOver(consumer && consumer->durable());
  // Moved only after the loop, which reads the consumer for each session.
  consumer_ = std::move(consumer);
  return {};
}

// Returns a counted copy, so the consumer stays alive for the caller after the lock is released.
std::shared_ptr<RecordConsumer> GatewayImpl::recordConsumer() {
  ReaderLock lock(hookMu_);
  return consumer_;
}

void GatewayImpl::startTask(std::function<void()> fn) { (void)tasks_.start(std::move(fn)); }

Result<void> GatewayImpl::Close() {
  // Tested before closeMu_ is taken: a task joining itself would never finish, and one blocked on
  // the mutex would hold up the Close that is joining it.
  if (tasks_.ownThread()) return fail("cannot close the gateway from one of its own threads");
  // Held to the end, so a second caller waits for the first to finish and then returns success.
  MutexLock lock(closeMu_);
  if (closed_) return {};
  closing_ = true;
  // The sessions log out side by side: each waits for its own answer.
  std::vector<std::thread> closers;
  closers.reserve(sessions.size());
  for (const auto& [id, s] : sessions) {
    closers.emplace_back([s = s] { s->stop(/*logout=*/true); });
  }
  for (auto& t : closers) t.join();
  tasks_.joinAll();
  // Closed only after the tasks are joined, so no gateway task is still putting records on them.
  [](auto&... queue) { (queue.close(), ...); }(execReports, marketData, mdRejects, positions,
                                               trades, orderStatuses, securityLists, rawMessages);
  closed_ = true;
  return {};
}

// Stops without a logout, and joins in the body because tasks may still use members that are
// destroyed once it ends.
GatewayImpl::~GatewayImpl() {
  closing_ = true;
  for (const auto& [id, s] : sessions) s->stop(/*logout=*/false);
  tasks_.joinAll();
}

// Needs a gateway owned by a shared_ptr, since shared_from_this throws otherwise.
StatusWatch GatewayImpl::statusWatch(std::shared_ptr<LPSession> s, StatusWatch::Ready ready) {
  // The watch keeps the gateway, and so the session, alive.
  return StatusWatch(
      std::shared_ptr<StatusWatchers>(shared_from_this(), &statusWatchers_),
      [s = std::move(s)] { return s->status(); }, std::move(ready));
}

Result<std::unique_ptr<WatchableQueue>> GatewayImpl::WatchStatus(const std::string& sessionID,
                                                                 const std::string& status) {
  auto s = session(sessionID);
  if (!s) return fail("session not found: {}", sessionID);
  return std::unique_ptr<WatchableQueue>(
      std::make_unique<StatusWatch>(statusWatch(std::move(s), StatusWatch::otherThan(status))));
}

Result<std::string> GatewayImpl::WaitForStatusChange(
    const std::string& sessionID, const std::string& from,
    std::chrono::steady_clock::time_point deadline) {
  auto s = session(sessionID);
  if (!s) return fail("session not found: {}", sessionID);
  return statusWatch(std::move(s), StatusWatch::otherThan(from)).wait(deadline);
}

Result<std::string> GatewayImpl::WaitForStatus(const std::string& sessionID,
                                               const std::string& status,
                                               std::chrono::steady_clock::duration timeout) {
  // Fixed before the lookup, so the time-out covers the whole call.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto s = session(sessionID);
  if (!s) return fail("session not found: {}", sessionID);
  // Capturing the status by reference works because the watch is used up within this statement; a
  // watch that outlives the call, as in WatchStatus, could not do so.
  return statusWatch(std::move(s), [&status](const std::string& now) { return now == status; })
      .wait(deadline);
}

// The wait also ends on DISCONNECTED, so its end alone does not prove a logon.
Result<std::string> GatewayImpl::WaitForLogon(const std::string& sessionID,
                                              std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto s = session(sessionID);
  if (!s) return fail("session not found: {}", sessionID);
  // An attempt that fails ends DISCONNECTED; CONNECTING and CONNECTED are
  // on its way.
  return statusWatch(
             std::move(s),
             [](const std::string& now) { return now == kLoggedIn || now == kDisconnected; })
      .wait(deadline);
}

void GatewayImpl::wakeTasks() {
  {
    MutexLock wake(wakeMu_);
    ++disconnects_;
  }
  // Notified after the lock is released, so woken tasks need not queue behind this thread for it.
  wakeCv_.notify_all();
}

// Returns true once the deadline passes with no new wake-up, and false as soon as wanted() says
// no. It is asked at least once, even if the deadline has already passed.
bool GatewayImpl::waitUnlessUnwanted(std::chrono::steady_clock::time_point deadline,
                                     const std::function<bool()>& wanted) {
  for (;;) {
    // The count is read before the check, so a wake-up between the two still
    // ends the wait.
    MutexLock wake(wakeMu_);
    const uint64_t seen = disconnects_;
    // Released so that wanted() may take other locks and wakeTasks is not held up meanwhile.
    wake.unlock();
    if (!wanted()) return false;
    wake.lock();
    // With seen at 4, a wake-up makes the count 5 and the loop asks wanted() again, still against
    // the same deadline. Spurious wake-ups leave the count at 4 and the wait goes on.
    if (!wakeCv_.wait_until(wakeMu_, deadline,
                            [&]() FIX_REQUIRES(wakeMu_) { return disconnects_ != seen; })) {
      return true;
    }
  }
}

WallClock& GatewayImpl::wallClock() const { return timings_.clock(); }

}  // namespace fix
