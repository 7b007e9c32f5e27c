// Heartbeats: one every interval from the connection's heartbeat task, and
// the answers to TestRequests.
#include <mutex>

#include "fix/base/log.h"
#include "fix/codec/message.h"
#include "fix/gateway.h"

namespace fix {

void FIXGateway::heartbeatLoop(const std::shared_ptr<LPSession>& sp, std::shared_ptr<Stream> conn) {
  LPSession& s = *sp;
  auto stillOurs = [&] {
    std::shared_lock lock(mu);
    return s.Status == kLoggedIn && s.conn == conn;
  };
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += timings_.heartbeat;
    // Sleep until the tick; a disconnect wakes the task early so it can end.
    // The count is read before the check, so a disconnect between the two
    // still wakes the wait.
    for (;;) {
      std::unique_lock wake(wakeMu_);
      const uint64_t seen = disconnects_;
      wake.unlock();
      if (!stillOurs()) return;
      wake.lock();
      if (!wakeCv_.wait_until(wake, next, [&] { return disconnects_ != seen; })) break;
    }
    if (!stillOurs()) return;
    if (auto r = sendHeartbeat(s, *conn, ""); !r) {
      logf("[FIX] Heartbeat failed for {}: {}", s.Name, r.error());
      disconnectFromTask(s, conn);
      return;
    }
    std::unique_lock lock(mu);
    s.LastHeartbeat = std::chrono::system_clock::now();
  }
}

Result<void> FIXGateway::sendHeartbeat(LPSession& s, Stream& conn, std::string_view testReqID) {
  int64_t msgSeqNum;
  {
    std::unique_lock lock(mu);
    msgSeqNum = getNextOutSeqNum(s);
  }
  std::string body = fmt::format("35=0\x01" "49={}\x01" "56={}\x01" "34={}\x01" "52={}\x01",
                                 s.SenderCompID, s.TargetCompID, msgSeqNum, sendingTimeNow());
  if (!testReqID.empty()) body += fmt::format("112={}\x01", testReqID);
  const std::string fullMsg = buildMessage(s.BeginString, body);
  storeMessage(s, msgSeqNum, fullMsg);
  conn.setWriteDeadline(deadlineIn(timings_.write));
  if (auto w = conn.write(fullMsg); !w) return w;
  logf("[FIX] Sent Heartbeat to {}: SeqNum={}", s.Name, msgSeqNum);
  return {};
}

}  // namespace fix
