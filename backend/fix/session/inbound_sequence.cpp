// Checking each inbound MsgSeqNum against the number expected next, and
// asking for the missing range when the counterparty is ahead.
#include <mutex>
#include <thread>

#include "fix/base/batch.h"
#include "fix/base/log.h"
#include "fix/codec/message.h"
#include "fix/gateway.h"

namespace fix {

Result<void> FIXGateway::validateAndUpdateInSeq(LPSession& s, std::string_view msg) {
  const std::string_view inSeqStr = extractTag(msg, "34");
  if (inSeqStr.empty()) return fail("missing MsgSeqNum (34) in message");
  const auto parsed = parseInt64(inSeqStr);
  if (!parsed) return fail("invalid MsgSeqNum: {}", inSeqStr);
  const int64_t inSeq = *parsed;

  std::unique_lock lock(mu);
  const int64_t expectedSeq = addSaturating(s.InSeqNum, 1);
  if (inSeq > expectedSeq) {
    logf("[FIX] Sequence gap detected for {}: expected {}, got {}", s.ID, expectedSeq, inSeq);
    // The resend request logs from its own task: this reader's held lines
    // go out first.
    if (Batch* batch = Batch::current()) batch->writeLines();
    startTask([this, sp = session(s.ID), expectedSeq, inSeq] {
      (void)sendResendRequest(*sp, expectedSeq, inSeq - 1);
    });
  } else if (inSeq < expectedSeq) {
    if (containsTag(msg, "43", "Y")) {
      logf("[FIX] Received resent message {} (PossDupFlag=Y)", inSeq);
      return {};
    }
    return fail("sequence number too low: expected {}, got {} (no PossDupFlag)", expectedSeq,
                inSeq);
  }
  s.InSeqNum = inSeq;
  (void)saveSequenceNumbers(s);
  return {};
}

Result<void> FIXGateway::sendResendRequest(LPSession& s, int64_t beginSeqNo, int64_t endSeqNo) {
  std::shared_ptr<Stream> conn;
  {
    std::shared_lock lock(mu);
    conn = s.conn;
  }
  if (!conn) return fail("connection not available");
  int64_t msgSeqNum;
  {
    std::unique_lock lock(mu);
    msgSeqNum = getNextOutSeqNum(s);
  }
  const std::string body = fmt::format(
      "35=2\x01"
      "49={}\x01"
      "56={}\x01"
      "34={}\x01"
      "52={}\x01"
      "7={}\x01"
      "16={}\x01",
      s.SenderCompID, s.TargetCompID, msgSeqNum, sendingTimeNow(), beginSeqNo, endSeqNo);
  const std::string fullMsg = buildMessage(s.BeginString, body);
  storeMessage(s, msgSeqNum, fullMsg);
  conn->setWriteDeadline(deadlineIn(timings_.write));
  if (auto w = conn->write(fullMsg); !w) return w;
  logf("[FIX] Sent ResendRequest to {}: SeqNum={}, BeginSeqNo={}, EndSeqNo={}", s.Name, msgSeqNum,
       beginSeqNo, endSeqNo);
  return {};
}

}  // namespace fix
