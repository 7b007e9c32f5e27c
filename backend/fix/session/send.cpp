// The one path of every outgoing message: numbered, framed with the
// standard header, stored and written as one step per session, so that our
// numbers reach the wire in the order they were taken.
#include "fix/codec/message.h"
#include "fix/codec/tags.h"
#include "fix/gateway_impl.h"

namespace fix {
namespace {

// Frames, stores and writes a message that has its number.
Sent frameStoreWrite(GatewayImpl& gw, LPSession& s, Stream& conn, const Outbound& out,
                     int64_t msgSeqNum) FIX_REQUIRES(s.sendMu) {
  const std::string msg = gw.frameMessage(s, out.msgType, msgSeqNum, out.fields);
  if (out.store) gw.storeMessage(s, msgSeqNum, msg);
  if (out.beforeWrite) out.beforeWrite(msgSeqNum);
  conn.setWriteDeadline(deadlineIn(out.writeTimeout));
  Sent sent{msgSeqNum, conn.write(msg)};
  if (sent.written) s.counters.countSent(out.msgType);
  if (sent.written && out.msgType == msgtype::Logout) s.logoutSeen = true;
  return sent;
}

}  // namespace

std::string GatewayImpl::frameMessage(const LPSession& s, std::string_view msgType,
                                      int64_t msgSeqNum, std::string_view fields, bool possDup) {
  const std::string now = sendingTimeNow();
  std::string body;
  body.reserve(64 + fields.size());
  fmt::format_to(std::back_inserter(body),
                 "35={}\x01"
                 "49={}\x01"
                 "56={}\x01"
                 "34={}\x01",
                 msgType, s.SenderCompID, s.TargetCompID, msgSeqNum);
  if (possDup) {
    fmt::format_to(std::back_inserter(body),
                   "43=Y\x01"
                   "52={}\x01"
                   "122={}\x01",
                   now, now);
  } else {
    fmt::format_to(std::back_inserter(body), "52={}\x01", now);
  }
  body.append(fields);
  return buildMessage(s.BeginString, body);
}

Sent GatewayImpl::sendMessage(LPSession& s, Stream& conn, const Outbound& out) {
  MutexLock sending(s.sendMu);
  int64_t msgSeqNum;
  {
    WriterLock lock(s.mu);
    msgSeqNum = getNextOutSeqNum(s);
  }
  return frameStoreWrite(*this, s, conn, out, msgSeqNum);
}

Result<void> GatewayImpl::writeUnnumberedLocked(LPSession& s, Stream& conn,
                                                std::string_view bytes) {
  conn.setWriteDeadline(deadlineIn(timings_.write));
  auto written = conn.write(bytes);
  if (written) s.counters.countSent(extractTag(bytes, tag::MsgType));
  return written;
}

}  // namespace fix
