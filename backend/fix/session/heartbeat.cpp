// Heartbeats: one every interval from the connection's reader, and the
// answers to TestRequests. TestRequests of our own: the reader's watch
// over a peer that has gone silent.
#include "fix/base/log.h"
#include "fix/codec/message.h"
#include "fix/codec/tags.h"
#include "fix/gateway_impl.h"

namespace fix {

bool GatewayImpl::sendScheduledHeartbeat(LPSession& s, const std::shared_ptr<Connection>& conn) {
  if (auto r = sendHeartbeat(s, conn->stream(), ""); !r) {
    if (conn->endClaimed()) return false;  // closed under us: they report it
    logf("[FIX] Heartbeat failed for {}: {}", s.Name, r.error());
    disconnectFromTask(s, conn);
    return false;
  }
  WriterLock lock(s.mu);
  s.LastHeartbeat = std::chrono::system_clock::now();
  return true;
}

Result<void> GatewayImpl::sendHeartbeat(LPSession& s, Stream& conn, std::string_view testReqID) {
  Outbound heartbeat{.msgType = msgtype::Heartbeat, .writeTimeout = timings_.write};
  if (!testReqID.empty()) heartbeat.fields = fmt::format("112={}\x01", testReqID);
  const Sent sent = s.outbound.send(conn, heartbeat);
  if (!sent.written) return sent.written;
  logf("[FIX] Sent Heartbeat to {}: SeqNum={}", s.Name, sent.msgSeqNum);
  return {};
}

Duration GatewayImpl::heartbeatPeriod(const LPSession& s) const {
  // The timings give the period of the standard HeartBtInt of 30 s; other
  // intervals scale with it.
  return timings_.heartbeat * s.HeartBtInt.count() / 30;
}

std::chrono::steady_clock::time_point GatewayImpl::silenceDue(
    const LPSession& s, std::optional<std::chrono::steady_clock::time_point> asked) const {
  const Duration period = heartbeatPeriod(s);
  if (asked) return *asked + period;
  return s.lastInbound.load(std::memory_order_relaxed) + period * timings_.silencePercent / 100;
}

bool GatewayImpl::onSilence(LPSession& s, const std::shared_ptr<Connection>& conn,
                            std::optional<std::chrono::steady_clock::time_point>& asked) {
  if (asked) {
    logf("[FIX] No answer to TestRequest from {}, disconnecting", s.Name);
    disconnectFromTask(s, conn, "No answer to TestRequest");
    return false;
  }
  if (auto r = sendTestRequest(s, conn->stream()); !r) {
    logf("[FIX] TestRequest failed for {}: {}", s.Name, r.error());
    disconnectFromTask(s, conn);
    return false;
  }
  asked = std::chrono::steady_clock::now();
  return true;
}

Result<void> GatewayImpl::sendTestRequest(LPSession& s, Stream& conn) {
  const std::string testReqID = fmt::format("TEST-{}", ++s.testRequests);
  const Sent sent = s.outbound.send(conn, Outbound{.msgType = msgtype::TestRequest,
                                                   .fields = fmt::format("112={}\x01", testReqID),
                                                   .writeTimeout = timings_.write});
  if (!sent.written) return sent.written;
  logf("[FIX] Sent TestRequest to {}: SeqNum={}, TestReqID={}", s.Name, sent.msgSeqNum, testReqID);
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
  (void)sendHeartbeat(in.s, in.conn->stream(), testReqID);
}

}  // namespace fix
