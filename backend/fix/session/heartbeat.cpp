// Heartbeats: one every interval from the connection's heartbeat task, and
// the answers to TestRequests.
#include "fix/base/log.h"
#include "fix/codec/message.h"
#include "fix/codec/tags.h"
#include "fix/gateway_impl.h"

namespace fix {

void GatewayImpl::heartbeatLoop(const std::shared_ptr<LPSession>& sp,
                                std::shared_ptr<Stream> conn) {
  LPSession& s = *sp;
  auto stillOurs = [&] {
    ReaderLock lock(s.mu);
    return s.Status == kLoggedIn && s.conn == conn;
  };
  // The timings give the period of the standard HeartBtInt of 30 s; other
  // intervals scale with it.
  const Duration period = timings_.heartbeat * s.HeartBtInt.count() / 30;
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += period;
    // Sleep until the tick; a disconnect wakes the task early so it can end.
    // The count is read before the check, so a disconnect between the two
    // still wakes the wait.
    for (;;) {
      MutexLock wake(wakeMu_);
      const uint64_t seen = disconnects_;
      wake.unlock();
      if (!stillOurs()) return;
      wake.lock();
      if (!wakeCv_.wait_until(wakeMu_, next,
                              [&]() REQUIRES(wakeMu_) { return disconnects_ != seen; })) {
        break;
      }
    }
    if (!stillOurs()) return;
    if (auto r = sendHeartbeat(s, *conn, ""); !r) {
      logf("[FIX] Heartbeat failed for {}: {}", s.Name, r.error());
      disconnectFromTask(s, conn);
      return;
    }
    WriterLock lock(s.mu);
    s.LastHeartbeat = std::chrono::system_clock::now();
  }
}

Result<void> GatewayImpl::sendHeartbeat(LPSession& s, Stream& conn, std::string_view testReqID) {
  Outbound heartbeat{.msgType = msgtype::Heartbeat, .writeTimeout = timings_.write};
  if (!testReqID.empty()) heartbeat.fields = fmt::format("112={}\x01", testReqID);
  const Sent sent = sendMessage(s, conn, heartbeat);
  if (!sent.written) return sent.written;
  logf("[FIX] Sent Heartbeat to {}: SeqNum={}", s.Name, sent.msgSeqNum);
  return {};
}

void GatewayImpl::onHeartbeat(const Inbound& in) {
  {
    WriterLock lock(in.s.mu);
    in.s.LastHeartbeat = std::chrono::system_clock::now();
  }
  in.batch.logf("[FIX] Received Heartbeat from {}", in.s.Name);
}

void GatewayImpl::onTestRequest(const Inbound& in) {
  const std::string_view testReqID = extractTag(in.msg, tag::TestReqID);
  in.batch.logf("[FIX] Received TestRequest from {}: TestReqID={}", in.s.Name, Escaped{testReqID});
  (void)sendHeartbeat(in.s, *in.conn, testReqID);
}

}  // namespace fix
