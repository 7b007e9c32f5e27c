// Checking each inbound MsgSeqNum against the number expected next, and
// asking for the missing range when the counterparty is ahead.
#include <thread>

#include "fix/base/log.h"
#include "fix/codec/message.h"
#include "fix/codec/tags.h"
#include "fix/gateway_impl.h"

namespace fix {

Result<void> GatewayImpl::validateAndUpdateInSeq(Batch& batch, LPSession& s, std::string_view msg) {
  const std::string_view inSeqStr = extractTag(msg, tag::MsgSeqNum);
  if (inSeqStr.empty()) return fail("missing MsgSeqNum (34) in message");
  const auto parsed = parseInt64(inSeqStr);
  if (!parsed) return fail("invalid MsgSeqNum: {}", Escaped{inSeqStr});
  const int64_t inSeq = *parsed;

  int64_t expectedSeq;
  {
    WriterLock lock(s.mu);
    expectedSeq = addSaturating(s.InSeqNum, 1);
    if (inSeq >= expectedSeq) {
      s.InSeqNum = inSeq;
      (void)saveSequenceNumbers(s);
    }
  }
  if (inSeq > expectedSeq) {
    batch.logf("[FIX] Sequence gap detected for {}: expected {}, got {}", s.ID, expectedSeq, inSeq);
    // The resend request logs from its own task: the held lines go out first.
    batch.writeLines();
    startTask([this, sp = session(s.ID), expectedSeq, inSeq] {
      (void)sendResendRequest(*sp, expectedSeq, inSeq - 1);
    });
  } else if (inSeq < expectedSeq) {
    if (containsTag(msg, tag::PossDupFlag, "Y")) {
      batch.logf("[FIX] Received resent message {} (PossDupFlag=Y)", inSeq);
      return {};
    }
    return fail("sequence number too low: expected {}, got {} (no PossDupFlag)", expectedSeq,
                inSeq);
  }
  return {};
}

Result<void> GatewayImpl::sendResendRequest(LPSession& s, int64_t beginSeqNo, int64_t endSeqNo) {
  std::shared_ptr<Stream> conn;
  {
    ReaderLock lock(s.mu);
    conn = s.conn;
  }
  if (!conn) return fail("connection not available");
  const Sent sent = sendMessage(s, *conn,
                                Outbound{.msgType = msgtype::ResendRequest,
                                         .fields = fmt::format("7={}\x01"
                                                               "16={}\x01",
                                                               beginSeqNo, endSeqNo),
                                         .writeTimeout = timings_.write});
  if (!sent.written) return sent.written;
  logf("[FIX] Sent ResendRequest to {}: SeqNum={}, BeginSeqNo={}, EndSeqNo={}", s.Name,
       sent.msgSeqNum, beginSeqNo, endSeqNo);
  return {};
}

}  // namespace fix
