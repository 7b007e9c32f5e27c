// The one path of every outgoing message: numbered, framed with the
// standard header, stored and written as one step per session, so that our
// numbers reach the wire in the order they were taken.
#include <charconv>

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
  return sent;
}

}  // namespace

std::string GatewayImpl::frameMessage(const LPSession& s, std::string_view msgType,
                                      int64_t msgSeqNum, std::string_view fields, bool possDup) {
  const SendingTimeText now = sendingTimeText(std::chrono::system_clock::now());
  char number[24];
  const std::string_view seqNum(
      number,
      static_cast<size_t>(std::to_chars(number, number + sizeof number, msgSeqNum).ptr - number));
  const std::string_view sep = "\x01", time = now.view();
  // Built in one piece: the header's parts and the fields go straight into
  // the message.
  return buildMessage(s.BeginString, {"35=",
                                      msgType,
                                      sep,
                                      "49=",
                                      s.SenderCompID,
                                      sep,
                                      "56=",
                                      s.TargetCompID,
                                      sep,
                                      "34=",
                                      seqNum,
                                      sep,
                                      possDup ? "43=Y\x01" : "",
                                      "52=",
                                      time,
                                      sep,
                                      possDup ? "122=" : "",
                                      possDup ? time : "",
                                      possDup ? sep : "",
                                      fields});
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
