// Heartbeats: one every interval from the connection's reader, and the
// answers to TestRequests. TestRequests of our own: the watch over a peer
// that has gone silent. When they fall due is the core's (its tick); the
// session sends what it asks for.
#include "fix/base/log.h"
#include "fix/codec/message.h"
#include "fix/codec/tags.h"
#include "fix/session/session.h"

namespace fix {

bool LPSession::carryOut(const std::shared_ptr<Connection>& conn, const SessionCore::Ready& ready) {
  using Kind = SessionCore::Ready::Send::Kind;
  for (const SessionCore::Ready::Send& send : ready.sends) {
    switch (send.kind) {
      case Kind::kTestRequest:
        if (!askPeer(conn, send.testReqID)) return false;
        break;
      case Kind::kHeartbeat:
        if (!heartbeatDue(conn)) return false;
        break;
    }
  }
  if (ready.disconnect) {
    logf("{}", ready.disconnect->line);
    disconnectFromTask(conn, ready.disconnect->logoutText);
    return false;
  }
  return true;
}

bool LPSession::heartbeatDue(const std::shared_ptr<Connection>& conn) {
  if (auto r = sendHeartbeat(conn->stream(), ""); !r) {
    if (conn->endClaimed()) return false;  // closed under us: they report it
    logf("[FIX] Heartbeat failed for {}: {}", settings_.Name, r.error());
    disconnectFromTask(conn);
    return false;
  }
  WriterLock lock(mu);
  LastHeartbeat = std::chrono::system_clock::now();
  return true;
}

Result<void> LPSession::sendHeartbeat(Stream& conn, std::string_view testReqID) {
  Outbound heartbeat{.msgType = msgtype::Heartbeat, .writeTimeout = timings_.write};
  if (!testReqID.empty()) heartbeat.fields = fmt::format("112={}\x01", testReqID);
  const Sent sent = outbound_.send(conn, heartbeat);
  if (!sent.written) return sent.written;
  logf("[FIX] Sent Heartbeat to {}: SeqNum={}", settings_.Name, sent.msgSeqNum);
  return {};
}

Duration LPSession::heartbeatPeriod() const {
  // The timings give the period of the standard HeartBtInt of 30 s; other
  // intervals scale with it.
  return timings_.heartbeat * settings_.HeartBtInt.count() / 30;
}

bool LPSession::askPeer(const std::shared_ptr<Connection>& conn, std::string_view testReqID) {
  if (auto r = sendTestRequest(conn->stream(), testReqID); !r) {
    logf("[FIX] TestRequest failed for {}: {}", settings_.Name, r.error());
    disconnectFromTask(conn);
    return false;
  }
  return true;
}

Result<void> LPSession::sendTestRequest(Stream& conn, std::string_view testReqID) {
  const Sent sent = outbound_.send(conn, Outbound{.msgType = msgtype::TestRequest,
                                                  .fields = fmt::format("112={}\x01", testReqID),
                                                  .writeTimeout = timings_.write});
  if (!sent.written) return sent.written;
  logf("[FIX] Sent TestRequest to {}: SeqNum={}, TestReqID={}", settings_.Name, sent.msgSeqNum,
       testReqID);
  return {};
}

void LPSession::onHeartbeat(const Inbound& in) {
  {
    WriterLock lock(mu);
    LastHeartbeat = std::chrono::system_clock::now();
  }
  in.batch.logf("[FIX] Received Heartbeat from {}", settings_.Name);
}

void LPSession::onTestRequest(const Inbound& in) {
  const std::string_view testReqID = in.msg.get(tag::TestReqID);
  in.batch.logf("[FIX] Received TestRequest from {}: TestReqID={}", settings_.Name,
                Escaped{testReqID});
  // The answer is best effort: a write that fails shows at the next read.
  for (const auto& send : SessionCore::testRequest(testReqID).sends) {
    (void)sendHeartbeat(in.conn->stream(), send.testReqID);
  }
}

}  // namespace fix
