// Serving the counterparty's ResendRequests: stored application messages go
// out again as possible duplicates; every other number in the range (session
// messages, which FIX never resends, and numbers with nothing stored) is
// covered by gap fills, one per run of consecutive numbers, each carrying the
// first number it replaces.
#include <mutex>

#include "fix/base/log.h"
#include "fix/codec/message.h"
#include "fix/gateway.h"

namespace fix {
namespace {

// Session-level messages: Logon, Heartbeat, TestRequest, ResendRequest,
// Reject, SequenceReset, Logout.
bool isSessionLevel(std::string_view msgType) {
  return msgType.size() == 1 && std::string_view("A012345").find(msgType[0]) != std::string_view::npos;
}

}  // namespace

void FIXGateway::handleResendRequest(LPSession& s, std::string_view msg) {
  int64_t beginSeqNo = parseInt64Clamped(extractTag(msg, "7"));
  int64_t endSeqNo = parseInt64Clamped(extractTag(msg, "16"));
  logf("[FIX] Received ResendRequest from {}: BeginSeqNo={}, EndSeqNo={}", s.Name, beginSeqNo,
       endSeqNo);
  std::shared_ptr<Stream> conn;
  int64_t outSeqNum;
  {
    std::shared_lock lock(mu);
    conn = s.conn;
    outSeqNum = s.OutSeqNum;
  }
  if (!conn) return;
  // 0 means "through the last message sent"; numbers never sent are not
  // served, so a huge EndSeqNo cannot keep this task busy.
  if (endSeqNo == 0 || endSeqNo > outSeqNum) endSeqNo = outSeqNum;
  // MsgSeqNum 0 does not exist; a gap fill cannot carry it.
  if (beginSeqNo < 1) beginSeqNo = 1;

  int64_t gapStart = 0;  // first number of the current run with nothing to resend, or 0
  auto flushGap = [&](int64_t next) {
    if (gapStart == 0) return;
    logf("[FIX] Message {} not found, sending GapFill", gapStart);
    (void)sendSequenceReset(s, *conn, gapStart, next, true);
    gapStart = 0;
  };
  for (int64_t seqNum = beginSeqNo; seqNum <= endSeqNo; ++seqNum) {
    auto stored = getStoredMessage(s, seqNum);
    if (!stored || isSessionLevel(extractTag(*stored, "35"))) {
      if (gapStart == 0) gapStart = seqNum;
    } else {
      flushGap(seqNum);
      const std::string resendMsg = addPossDupFlag(*stored);
      conn->setWriteDeadline(deadlineIn(timings_.write));
      (void)conn->write(resendMsg);
      logf("[FIX] Resent message {} to {}", seqNum, s.Name);
    }
    if (seqNum == endSeqNo) break;  // no increment past INT64_MAX
  }
  flushGap(addSaturating(endSeqNo, 1));
}

std::string FIXGateway::addPossDupFlag(std::string_view msg) {
  const std::string_view origSendingTime = extractTag(msg, "52");
  const std::string newSendingTime = sendingTimeNow();
  std::string out(msg);
  const std::string search = fmt::format("52={}", origSendingTime);
  if (const size_t at = out.find(search); at != std::string::npos) {
    out.replace(at, search.size(),
                fmt::format("52={}\x01" "43=Y\x01" "122={}", newSendingTime, origSendingTime));
  }
  const size_t checksumPos = out.rfind("10=");
  if (checksumPos == std::string::npos || checksumPos == 0) return out;
  std::string head = out.substr(0, checksumPos);
  // Recount BodyLength: the bytes after the SOH that ends the 9 field.
  const size_t lenField = head.find("\x01" "9=");
  if (lenField != std::string::npos) {
    const size_t valueStart = lenField + 3;
    const size_t valueEnd = head.find(kSOH, valueStart);
    if (valueEnd != std::string::npos) {
      const size_t bodyLen = head.size() - (valueEnd + 1);
      head.replace(valueStart, valueEnd - valueStart, std::to_string(bodyLen));
    }
  }
  return head + fmt::format("10={:03d}\x01", calculateChecksum(head));
}

Result<void> FIXGateway::sendSequenceReset(LPSession& s, Stream& conn, int64_t msgSeqNum,
                                           int64_t newSeqNo, bool gapFill) {
  const std::string now = sendingTimeNow();
  std::string body;
  if (gapFill) {
    body = fmt::format(
        "35=4\x01" "49={}\x01" "56={}\x01" "34={}\x01" "43=Y\x01" "52={}\x01" "122={}\x01"
        "123=Y\x01" "36={}\x01",
        s.SenderCompID, s.TargetCompID, msgSeqNum, now, now, newSeqNo);
  } else {
    {
      // A reset is a new message: it takes the next outgoing number.
      std::unique_lock lock(mu);
      msgSeqNum = getNextOutSeqNum(s);
    }
    body = fmt::format("35=4\x01" "49={}\x01" "56={}\x01" "34={}\x01" "52={}\x01" "123=N\x01" "36={}\x01",
                       s.SenderCompID, s.TargetCompID, msgSeqNum, now, newSeqNo);
  }
  const std::string fullMsg = buildMessage(s.BeginString, body);
  conn.setWriteDeadline(deadlineIn(timings_.write));
  if (auto w = conn.write(fullMsg); !w) return w;
  logf("[FIX] Sent SequenceReset to {}: SeqNum={}, NewSeqNo={}, GapFill={}", s.Name, msgSeqNum,
       newSeqNo, gapFill);
  return {};
}

}  // namespace fix
